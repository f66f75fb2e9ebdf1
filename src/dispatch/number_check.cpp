#include "dispatch/number_check.h"

#include <algorithm>

#include "gateway/whatsapp_api.h"
#include "util/phone.h"

namespace dorvane::dispatch {

bool sendable_chat_id(std::string_view chat_id) {
    if (chat_id.size() > 64) return false;
    const auto at = chat_id.find('@');
    if (at == std::string_view::npos || at == 0) return false;
    const std::string_view digits = chat_id.substr(0, at);
    const std::string_view server = chat_id.substr(at + 1);
    return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
           (server == "c.us" || server == "s.whatsapp.net");
}

NumberChecker::NumberChecker(std::shared_ptr<history::History> history, NumberCheckOptions options)
    : history_(std::move(history)), options_(options) {}

NumberVerdict NumberChecker::check(std::string_view number, const configuration::GatewaySettings& at) {
    const auto& [api_key, session, base_url] = at;
    NumberVerdict verdict;
    if (!options_.enabled) return verdict;
    // A number that is refused anyway is not asked about.
    const auto digits = util::sanitize_phone_number(number);
    if (!digits || !gateway::sendable_api_key(api_key)) return verdict;

    auto from = [](bool exists, const std::string& chat_id) {
        NumberVerdict v;
        v.kind = exists ? NumberVerdict::Kind::on_whatsapp : NumberVerdict::Kind::not_on_whatsapp;
        if (exists && sendable_chat_id(chat_id)) v.chat_id = chat_id;
        return v;
    };
    const auto now = history::Clock::now();
    if (history_)
        if (const auto cached = history_->cached_number_check(*digits, now, options_.remember))
            return from(cached->exists, cached->chat_id);

    const std::string asked = base_url + '\n' + session;
    {
        std::lock_guard lock(mutex_);
        if (failed_for_ == asked && std::chrono::steady_clock::now() < failed_until_) {
            verdict.kind = NumberVerdict::Kind::unchecked;
            return verdict;
        }
    }
    // The request's own time-outs allow four times the wait in all: a
    // quarter of the limit keeps the whole check within it.
    gateway::Timeouts timeouts;
    timeouts.check_exists = std::max(std::chrono::milliseconds(1), options_.limit / 4);
    const gateway::NumberCheckReply reply = gateway::check_number_exists(*digits, api_key, session, base_url, timeouts);
    if (!reply.check) {
        std::lock_guard lock(mutex_);
        failed_for_ = asked;
        failed_until_ = std::chrono::steady_clock::now() + options_.after_failure;
        verdict.kind = NumberVerdict::Kind::unchecked;
        return verdict;
    }
    {
        std::lock_guard lock(mutex_);
        if (failed_for_ == asked) failed_for_.clear();
    }
    verdict = from(reply.check->exists, reply.check->chat_id);
    verdict.answer = history::NumberCheckEntry{reply.check->exists, reply.check->chat_id, now, *digits};
    return verdict;
}

}  // namespace dorvane::dispatch
