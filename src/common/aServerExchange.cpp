/*
 * Keeps the one request at the module with a deadline kReplyWaitMs ahead; take matches each module
 * packet to it, and a continuing byte-string reply renews the deadline.
 */
#include "common/aServerExchange.h"

#include "common/aServerFrames.h"

void ServerExchange::await(const std::string& identity, const aPacket& request, uint64_t now) {
  waiting_ = Waiting{identity, request, now + kReplyWaitMs};
}

ServerExchange::Outcome ServerExchange::take(const aPacket& packet, uint64_t now) {
  if (!waiting_ || !_isReplyTo(&packet, &waiting_->request)) return Outcome::Late;
  if (_doesPacketContinue(&packet)) {
    waiting_->deadline = now + kReplyWaitMs;
    return Outcome::Answer;
  }
  waiting_.reset();
  return Outcome::LastAnswer;
}

uint64_t ServerExchange::remaining(uint64_t now) const {
  // Idle or past the deadline gives 0, never wrapping below zero.
  return waiting_ && now < waiting_->deadline ? waiting_->deadline - now : 0;
}
