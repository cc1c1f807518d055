/*
 * Implements ServerFront, where every public method takes lock_ so that the broker thread and the
 * USB input thread never use the ROUTER socket or the request at the module at the same time. open
 * must come first: it records the socket, fetches ZeroMQ's notification descriptor and creates a
 * non-blocking eventfd for wake-ups. The broker records a request with await. answer, called on
 * the input thread, sends the module's packet to the recorded asker and writes the eventfd when
 * that ends the request while the broker asked to be woken.
 */
#include "common/aServerFront.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include "common/aDebug.h"
#include "common/aServerFrames.h"
#include "common/aZeroMQ.h"

ServerFront::~ServerFront() {
  if (wake_ >= 0) close(wake_);
}

bool ServerFront::open(zsock_t* socket) {
  std::lock_guard<std::mutex> guard(lock_);
  socket_ = socket;
  size_t size = sizeof notifications_;
  // ZMQ_FD yields the descriptor the broker polls outside the lock; failure leaves wake_ unset and
  // open returns false.
  if (zmq_getsockopt(zsock_resolve(socket_), ZMQ_FD, &notifications_, &size) != 0) return false;
  wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return wake_ >= 0;
}

void ServerFront::clearWakeups() {
  uint64_t count = 0;
  // One read resets the eventfd counter to zero however many wake-ups piled up; EAGAIN only means
  // none was pending.
  if (read(wake_, &count, sizeof count) < 0 && errno != EAGAIN) aDebug_Print(aDEBUG_SERVER, "broker wake-up unread\n");
}

void ServerFront::wakeBroker() {
  const uint64_t one = 1;
  if (write(wake_, &one, sizeof one) < 0) aDebug_Print(aDEBUG_SERVER, "broker wake-up not sent\n");
}

void ServerFront::wakeBrokerIfWaiting() {
  if (aZeroMQ_InputWaiting(socket_)) wakeBroker();
}

bool ServerFront::sendLocked(const std::string& identity, const void* data, size_t size, int* error) {
  void* socket = zsock_resolve(socket_);
  // The identity frame goes first with SNDMORE so the ROUTER routes the data frame to that client;
  // DONTWAIT keeps a stuck client from blocking the thread that holds lock_.
  const bool sent = zmq_send(socket, identity.data(), identity.size(), ZMQ_DONTWAIT | ZMQ_SNDMORE) >= 0 &&
                    zmq_send(socket, data, size, ZMQ_DONTWAIT) >= 0;
  if (!sent && error != nullptr) *error = zmq_errno();
  // Checked even after a failed send, since a send attempt may still have consumed the
  // notification of a client message.
  wakeBrokerIfWaiting();
  return sent;
}

bool ServerFront::send(const std::string& identity, const void* data, size_t size, int* error) {
  std::lock_guard<std::mutex> guard(lock_);
  return sendLocked(identity, data, size, error);
}

zmsg_t* ServerFront::receive() {
  std::lock_guard<std::mutex> guard(lock_);
  zmsg_t* message = zmsg_new();
  void* socket = zsock_resolve(socket_);
  for (bool more = true; more;) {
    zmq_msg_t part;
    zmq_msg_init(&part);
    // A message's parts arrive together: only its first can be missing.
    if (zmq_msg_recv(&part, socket, ZMQ_DONTWAIT) < 0) {
      zmq_msg_close(&part);
      break;
    }
    more = zmq_msg_more(&part) != 0;
    zmsg_addmem(message, zmq_msg_data(&part), zmq_msg_size(&part));
    zmq_msg_close(&part);
  }
  // A message with no parts is destroyed, so the caller gets null or a message it owns.
  if (zmsg_size(message) == 0) zmsg_destroy(&message);
  return message;
}

bool ServerFront::messageWaiting() {
  std::lock_guard<std::mutex> guard(lock_);
  return aZeroMQ_InputWaiting(socket_);
}

void ServerFront::await(const std::string& identity, const aPacket& request, uint64_t now) {
  std::lock_guard<std::mutex> guard(lock_);
  atModule_.await(identity, request, now);
  wakeWhenFree_ = false;
}

bool ServerFront::busy() {
  std::lock_guard<std::mutex> guard(lock_);
  return atModule_.busy();
}

bool ServerFront::busy(bool backlog) {
  std::lock_guard<std::mutex> guard(lock_);
  // For example, backlog true with the module busy arms the wake-up; backlog false, or an idle
  // module, disarms it.
  wakeWhenFree_ = backlog && atModule_.busy();
  return atModule_.busy();
}

uint64_t ServerFront::remaining(uint64_t now) {
  std::lock_guard<std::mutex> guard(lock_);
  return atModule_.remaining(now);
}

std::optional<aPacket> ServerFront::giveUpWhenDue(uint64_t now) {
  std::lock_guard<std::mutex> guard(lock_);
  // Nothing is given up while idle or while milliseconds of the wait remain.
  if (!atModule_.busy() || atModule_.remaining(now) > 0) return std::nullopt;
  const aPacket request = atModule_.request();
  atModule_.forget();
  wakeWhenFree_ = false;
  return request;
}

void ServerFront::forget() {
  std::lock_guard<std::mutex> guard(lock_);
  atModule_.forget();
  wakeWhenFree_ = false;
}

ServerExchange::Outcome ServerFront::answer(const aPacket& packet, uint64_t now) {
  std::lock_guard<std::mutex> guard(lock_);
  // Read before take, so the asker belongs to the request this packet is matched against; it is
  // empty when idle or when the request was awaited for nobody, and then nothing is sent.
  const std::string asker = atModule_.busy() ? atModule_.asker() : std::string();
  const ServerExchange::Outcome outcome = atModule_.take(packet, now);
  // A late packet reaches no client and leaves wakeWhenFree_ armed for the real answer.
  if (outcome == ServerExchange::Outcome::Late) return outcome;
  if (!asker.empty()) {
    uint8_t frame[aPACKET_MAXWIRE];
    aDebug_Print(aDEBUG_SERVER, "Processing PACKET\n");
    if (!sendLocked(asker, frame, aServerFrame_FromPacket(&packet, frame), nullptr))
      aDebug_Print(aDEBUG_SERVER, "failed to send reply\n");
  }
  // The module is free: the broker sends the next request, if one waits.
  if (outcome == ServerExchange::Outcome::LastAnswer && wakeWhenFree_) {
    // Disarmed first, so one freed module gives the broker a single wake-up.
    wakeWhenFree_ = false;
    wakeBroker();
  }
  return outcome;
}
