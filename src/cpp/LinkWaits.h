// How long the object layer waits for a module, all in one place: every
// exchange of a Link takes its wait from here.
#pragma once

namespace Quorvant::Wrenfield::LinkWaits {

// A module's answer to an ordinary request (a UEI, a raw command, the module
// address query, a store-slot chunk, a factory data chunk).
constexpr unsigned long kReplyMs = 1000;
// Opening a store slot: the module may have to prepare its storage first.
constexpr unsigned long kSlotOpenMs = 3000;
// The answer to a byte string longer than kLargePayloadBytes, which keeps the
// module busy before it answers.
constexpr unsigned long kLargePayloadReplyMs = 4000;
constexpr unsigned long kLargePayloadBytes = 1000;
// A call made of many exchanges (store slots, factory data) ends after
// kCallBaseMs for its opening and closing exchanges plus kChunkAllowanceMs per
// chunk of its size, however promptly each chunk is answered.
constexpr unsigned long kCallBaseMs = 5000;
constexpr unsigned long kChunkAllowanceMs = 100;

}  // namespace Quorvant::Wrenfield::LinkWaits
