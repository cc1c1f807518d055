/*
 * Builds a simulated module from its configuration as an ordered chain of personalities that share
 * journal_ and catalog_. handle tries the upgrade first and then each personality in turn, and the
 * first to claim a request wins. emit, nextDue and control walk the same chain. When an upgrade
 * reports new firmware, the build and version are updated and assemble rebuilds the chain, so
 * every personality reports the new values.
 */
#include "SimModule.h"

#include <algorithm>
#include <tuple>

#include "Echo.h"
#include "FactoryData.h"
#include "I2cBus.h"
#include "ModuleInfo.h"
#include "StoreSlots.h"
#include "Streams.h"
#include "SystemEntity.h"
#include "Uei.h"
#include "Upgrade.h"

namespace wfsim {

SimModule::SimModule(ModuleConfig config) : config_(std::move(config)), serialText_(config_.serialText()) {
  // The upgrade is created once, outside assemble, so its state survives the rebuild that follows
  // a firmware switch.
  if (config_.raw.contains("upgrade")) upgrade_ = std::make_unique<Upgrade>(config_, journal_);
  assemble();
}

void SimModule::assemble() {
  // The chain and catalog are rebuilt from scratch each time, and personalities are added in the
  // order that handle tries them.
  personalities_.clear();
  catalog_ = UeiCatalog();
  if (config_.echoCommand) personalities_.push_back(std::make_unique<Echo>(*config_.echoCommand));
  personalities_.push_back(std::make_unique<SystemEntity>(config_, journal_, catalog_));
  // A module described with a "submodules" list (even an empty one) has an I2C bus.
  if (config_.raw.contains("submodules")) {
    personalities_.push_back(std::make_unique<I2cBus>(config_, journal_, catalog_));
  }
  // The configured entities are added after the system and I2C personalities and before
  // ModuleInfo, which is given the catalog.
  catalog_.addDescribed(config_.entities, serialText_ + " entities");
  if (upgrade_) upgrade_->describe(catalog_);
  personalities_.push_back(std::make_unique<ModuleInfo>(config_, catalog_));
  if (config_.raw.contains("streams")) personalities_.push_back(std::make_unique<Streams>(config_, journal_));
  if (config_.raw.contains("store")) personalities_.push_back(std::make_unique<StoreSlots>(config_, journal_));
  if (config_.raw.contains("factory")) personalities_.push_back(std::make_unique<FactoryData>(config_, journal_));
}

SimModule::~SimModule() = default;

bool SimModule::handle(const Packet& request, std::vector<Packet>& replies) {
  // The upgrade sees every request before any personality does.
  if (upgrade_ && upgrade_->handle(request, replies)) {
    if (journal_.runNew) {
      // The new firmware reports its own build and version from now on.
      std::tie(config_.build, config_.version) = *journal_.runNew;
      journal_.runNew.reset();
      assemble();
    }
    return true;
  }
  for (const std::unique_ptr<Personality>& personality : personalities_) {
    if (personality->handle(request, replies)) return true;
  }
  // A UEI request for an entity this module does not have still gets its answer.
  std::optional<UeiRequest> uei = UeiRequest::parse(request.data);
  // Requests that are not UEI commands return false, meaning no reply.
  if (!uei || !isUeiCommand(uei->command)) return false;
  journal_.notes.push_back("no entity " + std::to_string(uei->command) + " here");
  replies.push_back(ueiErrorReply(config_.address, *uei, aErrInvalidEntity));
  return true;
}

void SimModule::emit(uint64_t now, size_t room, std::vector<Packet>& out) {
  const size_t start = out.size();
  for (const std::unique_ptr<Personality>& personality : personalities_) {
    const size_t used = out.size() - start;
    // Each personality gets only the room that earlier ones left. For example, with room 5, if the
    // first adds 3 packets, the next may add at most 2; once room is used up, the rest are
    // skipped.
    if (used >= room) return;
    personality->emit(now, room - used, out);
  }
}

std::optional<uint64_t> SimModule::nextDue(uint64_t now) const {
  std::optional<uint64_t> due;
  for (const std::unique_ptr<Personality>& personality : personalities_) {
    // The earliest due time of any personality wins. It is empty only when none has anything due.
    if (std::optional<uint64_t> next = personality->nextDue(now)) due = due ? std::min(*due, *next) : *next;
  }
  return due;
}

std::optional<std::vector<std::string>> SimModule::control(const std::string& command,
                                                           const std::vector<std::string>& args) {
  for (const std::unique_ptr<Personality>& personality : personalities_) {
    // The first personality that recognises the command answers, and later ones are not asked.
    if (std::optional<std::vector<std::string>> answer = personality->control(command, args)) return answer;
  }
  return std::nullopt;
}

}  // namespace wfsim
