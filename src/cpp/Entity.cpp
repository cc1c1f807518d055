/*
 * Implements the entity's UEI and raw-packet calls by forwarding them to the Link of the bound
 * module, using that module's address, the entity's command code and its index. Requests are built
 * from the caller's record plus the option byte, a get or set flag and the host flag on the index.
 * Replies are decoded into a record, and a reply flagged as an error becomes its error code. Gets
 * first look for a streamed value the link holds and ask the module only when none is found. Calls
 * that reach the link return aErrResource until init has bound a module with a link.
 */
#include "cpp/Entity.h"

#include <cstring>

#include "cpp/Link.h"
#include "cpp/Module.h"
#include "cpp/ueiReply.h"

namespace Quorvant::Wrenfield {

namespace {

// Stores the value in the union member for the kind, truncating it. UEI_BYTE with 0x1234 keeps
// 0x34, and kinds other than byte and short use the 32-bit member.
uei makeUEI(ueiKind kind, uint32_t value) {
  uei message{};
  message.kind = kind;
  switch (kind) {
    case UEI_BYTE: message.value.byteVal = static_cast<uint8_t>(value); break;
    case UEI_SHORT: message.value.shortVal = static_cast<uint16_t>(value); break;
    default: message.value.intVal = value; break;
  }
  return message;
}

// The scalar value a reply carried; false when it carried none.
bool scalarValue(const uei& message, uint32_t* value) {
  switch (message.kind) {
    case UEI_BYTE: *value = message.value.byteVal; return true;
    case UEI_SHORT: *value = message.value.shortVal; return true;
    case UEI_INT: *value = message.value.intVal; return true;
    default: return false;
  }
}

}  // namespace

// Holds the binding made by init. module is not owned and is null until then.
struct EntityClass::Impl {
  Module* module = nullptr;
  uint8_t command = 0;
  uint8_t index = 0;

  Link* link() const { return module != nullptr ? module->getLink() : nullptr; }
  // Dereferences module, so every caller first checks that link() is non-null.
  uint8_t address() const { return module->getModuleAddress(); }

  // A request of this entity: the option byte and the value of `message`.
  uei request(uint8_t optionByte, const uei& message) const {
    uei request = message;
    request.module = address();
    request.command = command;
    request.option = optionByte;
    request.index = index | UEI_HOST;
    return request;
  }

  // The outcome of an exchange whose reply is in `reply`: a module's error
  // reply gives its code.
  static aErr outcome(aErr result, const uei& reply) {
    // An error reply's code comes from its byte value. A reply with the error flag and byte 5
    // yields result 5 even though the exchange itself succeeded.
    if (result == aErrNone && (reply.index & UEI_ERROR)) return reply.value.byteVal;
    return result;
  }

  aErr set(uint8_t option, uei* message, const uint8_t* subindex) {
    if (message == nullptr) return aErrParam;
    if (link() == nullptr) return aErrResource;
    const uei asked = request(option | UEI_SET, *message);
    // What the request carried is no answer: the record holds only what the reply brings.
    uei reply = makeUEI(UEI_VOID, 0);
    // The subindexed overload of exchangeUEI is used only when a subindex was given.
    const aErr result = subindex != nullptr ? link()->exchangeUEI(asked, *subindex, &reply)
                                            : link()->exchangeUEI(asked, &reply);
    *message = reply;
    return outcome(result, reply);
  }

  template <typename T>
  aErr getTyped(EntityClass& entity, uint8_t option, const uint8_t* subindex, T* out) {
    if (out == nullptr) return aErrParam;
    // A subindexed get carries its subindex as the request's value byte.
    uei message = subindex != nullptr ? makeUEI(UEI_BYTE, *subindex) : makeUEI(UEI_VOID, 0);
    const aErr result = entity.getUEI(option, &message);
    // aErrStreamStale still carries the cached stream value, so it is converted and returned like
    // a success.
    if (result != aErrNone && result != aErrStreamStale) return result;
    // Streamed values arrive as UEI_INT, so a getUEI8 of a streamed 0x1FF gets 0xFF from the cast.
    uint32_t value = 0;
    if (!scalarValue(message, &value)) return aErrSize;  // the module sent no value of a known size
    *out = static_cast<T>(value);
    return result;
  }
};

EntityClass::EntityClass() : m_impl(std::make_unique<Impl>()) {}

EntityClass::~EntityClass() = default;

// Only records the binding; nothing is checked or sent, and calling init again rebinds the entity.
aErr EntityClass::init(Module* module, uint8_t command, uint8_t index) {
  m_impl->module = module;
  m_impl->command = command;
  m_impl->index = index;
  return aErrNone;
}

uint8_t EntityClass::getIndex() const {
  return m_impl->index;
}

aErr EntityClass::sendPacket(uint8_t command, uint8_t length, const uint8_t* data) {
  Link* link = m_impl->link();
  return link != nullptr ? link->sendPacket(m_impl->address(), command, length, data) : aErrResource;
}

aErr EntityClass::receivePacket(const uint8_t* match, uint8_t* length, uint8_t* data) {
  Link* link = m_impl->link();
  return link != nullptr ? link->receivePacket(m_impl->address(), match, length, data) : aErrResource;
}

aErr EntityClass::exchangePacket(uint8_t command, uint8_t length, const uint8_t* data, const uint8_t* match,
                                 uint8_t matchLength, uint8_t* replyLength, uint8_t* reply) {
  Link* link = m_impl->link();
  return link != nullptr
             ? link->exchangePacket(m_impl->address(), command, length, data, match, matchLength, replyLength, reply)
             : aErrResource;
}

aErr EntityClass::getUEI(uint8_t option, uei* message) {
  if (message == nullptr) return aErrParam;
  Link* link = m_impl->link();
  if (link == nullptr) return aErrResource;
  // A streamed value answers without asking the module.
  const uint8_t subindex = message->kind == UEI_BYTE ? message->value.byteVal : 0;
  uint32_t streamed = 0;
  const aErr cached = link->getStreamValue(m_impl->address(), m_impl->command, option, m_impl->index, subindex,
                                           &streamed);
  if (cached != aErrNotFound) {
    message->kind = UEI_INT;
    message->value.intVal = streamed;
    return cached;
  }
  // A subindexed get carries its subindex as the request's value byte.
  const uei asked = m_impl->request(option | UEI_GET, *message);
  *message = makeUEI(UEI_VOID, 0);
  return Impl::outcome(link->exchangeUEI(asked, message), *message);
}

aErr EntityClass::setUEI(uint8_t option, uei* message) {
  return m_impl->set(option, message, nullptr);
}

aErr EntityClass::setUEI(uint8_t option, uint8_t subindex, uei* message) {
  return m_impl->set(option, message, &subindex);
}

aErr EntityClass::callUEI(uint8_t option) {
  uei message = makeUEI(UEI_VOID, 0);
  return setUEI(option, &message);
}

aErr EntityClass::setUEI8(uint8_t option, uint8_t value) {
  uei message = makeUEI(UEI_BYTE, value);
  return setUEI(option, &message);
}

aErr EntityClass::setUEI8(uint8_t option, uint8_t subindex, uint8_t value) {
  uei message = makeUEI(UEI_BYTE, value);
  return setUEI(option, subindex, &message);
}

aErr EntityClass::setUEI16(uint8_t option, uint16_t value) {
  uei message = makeUEI(UEI_SHORT, value);
  return setUEI(option, &message);
}

aErr EntityClass::setUEI16(uint8_t option, uint8_t subindex, uint16_t value) {
  uei message = makeUEI(UEI_SHORT, value);
  return setUEI(option, subindex, &message);
}

aErr EntityClass::setUEI32(uint8_t option, uint32_t value) {
  uei message = makeUEI(UEI_INT, value);
  return setUEI(option, &message);
}

aErr EntityClass::setUEI32(uint8_t option, uint8_t subindex, uint32_t value) {
  uei message = makeUEI(UEI_INT, value);
  return setUEI(option, subindex, &message);
}

aErr EntityClass::getUEI8(uint8_t option, uint8_t* out) {
  return m_impl->getTyped(*this, option, nullptr, out);
}

aErr EntityClass::getUEI8(uint8_t option, uint8_t subindex, uint8_t* out) {
  return m_impl->getTyped(*this, option, &subindex, out);
}

aErr EntityClass::getUEI16(uint8_t option, uint16_t* out) {
  return m_impl->getTyped(*this, option, nullptr, out);
}

aErr EntityClass::getUEI16(uint8_t option, uint8_t subindex, uint16_t* out) {
  return m_impl->getTyped(*this, option, &subindex, out);
}

aErr EntityClass::getUEI32(uint8_t option, uint32_t* out) {
  return m_impl->getTyped(*this, option, nullptr, out);
}

aErr EntityClass::getUEI32(uint8_t option, uint8_t subindex, uint32_t* out) {
  return m_impl->getTyped(*this, option, &subindex, out);
}

aErr EntityClass::setUEIBytes(uint8_t option, const uint8_t* data, size_t length) {
  uei message{};
  message.kind = UEI_BYTES;
  // A send only reads the bytes.
  message.value.bytes = ueiBytes{const_cast<uint8_t*>(data), 0, 0, length, nullptr};
  return setUEI(option, &message);
}

aErr EntityClass::getUEIBytes(uint8_t option, uint8_t* buffer, size_t capacity, size_t* received) {
  if (buffer == nullptr || received == nullptr || capacity == 0) return aErrParam;
  *received = 0;
  Link* link = m_impl->link();
  if (link == nullptr) return aErrResource;
  uei reply{};
  reply.kind = UEI_BYTES;
  // The reply record points at the caller's buffer and at *received, so the decoded bytes and
  // their count land there.
  reply.value.bytes = ueiBytes{buffer, 0, 0, capacity, received};
  return Impl::outcome(link->exchangeUEI(m_impl->request(option | UEI_GET, makeUEI(UEI_VOID, 0)), &reply), reply);
}

uint8_t EntityClass::getUEIBytesSequence(const aPacket* packet) {
  return aUEI_getBytesSequence(packet);
}

uint8_t EntityClass::getUEIBytesContinue(const aPacket* packet) {
  return aUEI_getBytesContinue(packet);
}

// Fails with aErrMemory, leaving *count unchanged, when the bytes are not a whole number of
// elements. With 4-byte elements, 10 bytes fail and 12 bytes give 3.
aErr EntityClass::getUEIBytesCheck(size_t* count, size_t elementSize) {
  if (count == nullptr || elementSize == 0) return aErrParam;
  if (*count % elementSize != 0) return aErrMemory;
  *count /= elementSize;
  return aErrNone;
}

// Sends nothing. It only receives a record that matches this module, command, option and index,
// then extracts a scalar from it.
aErr EntityClass::awaitUEI32Val(uint8_t option, uint32_t* out, uint32_t) {
  if (out == nullptr) return aErrParam;
  Link* link = m_impl->link();
  if (link == nullptr) return aErrResource;
  uei message = makeUEI(UEI_VOID, 0);
  message.module = m_impl->address();
  message.command = m_impl->command;
  message.option = option;
  message.index = m_impl->index;
  const aErr result = Impl::outcome(link->receiveUEI(message.module, message.command, option, message.index, &message),
                                    message);
  if (result != aErrNone) return result;
  uint32_t value = 0;
  if (!scalarValue(message, &value)) return aErrSize;
  *out = value;
  return aErrNone;
}

aErr EntityClass::drainUEI(uint8_t option) {
  Link* link = m_impl->link();
  if (link == nullptr) return aErrResource;
  return link->dropMatchingUEIPackets(m_impl->address(), m_impl->command, option, m_impl->index);
}

aErr EntityClass::setStreamEnabled(bool enable) {
  Link* link = m_impl->link();
  if (link == nullptr) return aErrResource;
  return link->enableStream(m_impl->address(), m_impl->command, STREAM_WILDCARD, m_impl->index, enable);
}

aErr EntityClass::getStreamStatus(StreamStatusEntry* entries, size_t capacity, size_t* count) {
  Link* link = m_impl->link();
  if (link == nullptr) return aErrResource;
  // Option and subindex are both wildcards, so entries for all of this entity's streamed values
  // are reported.
  return link->getStreamStatus(m_impl->address(), m_impl->command, STREAM_WILDCARD, m_impl->index, STREAM_WILDCARD,
                               entries, capacity, count);
}

}  // namespace Quorvant::Wrenfield
