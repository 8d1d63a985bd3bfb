/*
 * Plays an account's billing in memory, around one JSON balance record that the answers read and
 * change. `configure` scripts it: it merges balance fields, sets the price and queues refill
 * outcomes. `submit_refill` takes the next queued outcome and notes whether the attempt was
 * accepted, but adds no sessions; `balance` does that later, once the attempt's countdown of reads
 * is over and no bank confirmation is pending. Flags in the same record decide whether refills,
 * grace and packs are offered, and `report` shows the result.
 */
#include "billing.hpp"

#include <array>
#include <cstdio>
#include <utility>

namespace tv::dev_service {
using nlohmann::json;

namespace {

// The counters of the balance record, every one a whole number of sessions.
constexpr std::array kCounts = {
    "tutor_current_remaining", "tutor_rollover_remaining", "tutor_annual_remaining", "tutor_pack_remaining",
    "solo_current_remaining",  "solo_rollover_remaining",  "solo_annual_remaining",
};
// `configure` takes only booleans for these; refills, packs and grace each check their own flag
// before going ahead.
constexpr std::array kFlags = {"can_purchase_packs", "can_refill", "can_enter_grace"};

// Read in both directions, by `outcome_named` and `name_of`. The compiler doesn't notice an enum
// value without a row here: it could not be scripted and would be reported as "?".
constexpr std::array<std::pair<Billing::Outcome, const char*>, 9> kOutcomeNames = {{
    {Billing::Outcome::pending, "pending"},
    {Billing::Outcome::in_progress, "in_progress"},
    {Billing::Outcome::sca_required, "sca_required"},
    {Billing::Outcome::card_declined, "card_declined"},
    {Billing::Outcome::sca_failed, "sca_failed"},
    {Billing::Outcome::update_required, "update_required"},
    {Billing::Outcome::paused, "paused"},
    {Billing::Outcome::not_available, "not_available"},
    {Billing::Outcome::server_error, "server_error"},
}};

// Zero-padded year-month-day, such as 2026-03-07: ten characters and the end mark, which fit the
// 16 of the buffer.
std::string iso_date(std::chrono::sys_days d) {
    const std::chrono::year_month_day ymd{d};
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()));
    return text;
}

// A whole number from 0 to `most`. Fractions and booleans are no integers to the JSON library, so
// 3.0 and true are refused.
bool count(const json& v, int64_t most) {
    return v.is_number_integer() && v.get<int64_t>() >= 0 && v.get<int64_t>() <= most;
}

template <size_t N>
bool one_of(const std::array<const char*, N>& names, const std::string& key) {
    // Comparing with a `std::string` compares the text, not the pointers.
    for (const char* n : names)
        if (key == n) return true;
    return false;
}

// The error answer every refusal of the billing routes has.
BillingAnswer refusal(int status, const char* code, const char* message) {
    return {status, json{{"status", "error"}, {"code", code}, {"message", message}}};
}

}  // namespace

// The start has 8 + 2 = 10 tutor sessions and no right to grace, so a grace test must first bring
// the tutor counters to 0 and set the flag.
Billing::Billing(std::chrono::sys_days today) {
    balance_ = {
        {"tutor_current_remaining", 8},
        {"tutor_rollover_remaining", 2},
        {"tutor_annual_remaining", 0},
        {"tutor_pack_remaining", 0},
        {"solo_current_remaining", 10},
        {"solo_rollover_remaining", 0},
        {"solo_annual_remaining", 0},
        {"plan_type", "monthly_standard"},
        {"billing_period_end", iso_date(today + std::chrono::days(20))},
        {"can_purchase_packs", true},
        {"can_refill", true},
        {"can_enter_grace", false},
        {"plan_display_state", "PAID_ACTIVE"},
    };
    // Handed out unchanged by `refill_price`, which is why it carries its own status field.
    price_ = {{"status", "ok"}, {"display", "$24.00"}, {"tax_behavior", "exclusive"}};
}

// The match is exact, including case. An empty result lets `configure` refuse the whole patch.
std::optional<Billing::Outcome> Billing::outcome_named(const std::string& name) {
    for (const auto& [o, n] : kOutcomeNames)
        if (name == n) return o;
    return std::nullopt;
}

const char* Billing::name_of(Outcome o) {
    for (const auto& [known, n] : kOutcomeNames)
        if (known == o) return n;
    return "?";
}

// A counter missing from the record counts as 0. Solo sessions are left out, so they don't stand
// in the way of grace.
int Billing::total_tutor(const json& b) {
    return b.value("tutor_current_remaining", 0) + b.value("tutor_rollover_remaining", 0) +
           b.value("tutor_annual_remaining", 0) + b.value("tutor_pack_remaining", 0);
}

// Works in two passes, first checking and then applying, so an early return in the first pass
// leaves the account as it was. An empty result means success.
std::optional<std::string> Billing::configure(const json& patch) {
    if (!patch.is_object()) return "the billing state must be a JSON object";
    // Everything is checked before anything changes.
    std::vector<Outcome> queued;
    for (const auto& [key, value] : patch.items()) {
        if (key == "balance") {
            if (!value.is_object()) return "balance must be an object";
            for (const auto& [field, v] : value.items()) {
                // Counters go up to 1000000, flags are booleans and the two plan fields are text.
                // The period end may be null, and its text isn't checked for being a date. Any
                // other field ends in false.
                bool ok = one_of(kCounts, field)                                  ? count(v, 1000000)
                          : one_of(kFlags, field)                                 ? v.is_boolean()
                          : field == "plan_type" || field == "plan_display_state" ? v.is_string()
                          : field == "billing_period_end"                         ? v.is_string() || v.is_null()
                                                                                  : false;
                if (!ok) return "balance field " + field + " is unknown or of the wrong type";
            }
        } else if (key == "refillPrice") {
            if (!value.is_object() && !value.is_null()) return "refillPrice must be an object or null";
        } else if (key == "refillOutcomes") {
            if (!value.is_array()) return "refillOutcomes must be an array";
            for (const auto& v : value) {
                auto o = v.is_string() ? outcome_named(v.get<std::string>()) : std::nullopt;
                // `dump` also works for values that aren't strings, so a stray 7 can be named in
                // the message.
                if (!o) return "unknown refill outcome " + v.dump();
                queued.push_back(*o);
            }
        } else if (key == "landsAfterReads") {
            if (!count(value, 100)) return "landsAfterReads must be 0 to 100";
        } else if (key == "bankConfirms") {
            if (!value.is_boolean()) return "bankConfirms must be a boolean";
        } else {
            return "unknown billing setting " + key;
        }
    }
    if (patch.contains("balance"))
        for (const auto& [field, v] : patch["balance"].items()) balance_[field] = v;
    if (patch.contains("refillPrice")) price_ = patch["refillPrice"];
    // Added behind the outcomes still waiting from earlier patches; nothing is dropped from the
    // queue.
    outcomes_.insert(outcomes_.end(), queued.begin(), queued.end());
    // Counts for later submissions. An attempt already accepted keeps the number it copied when it
    // was submitted.
    if (patch.contains("landsAfterReads")) lands_after_reads_ = patch["landsAfterReads"].get<int>();
    // False is valid but does nothing. True clears the wait of the attempts known now; one
    // submitted afterwards waits for a new confirmation.
    if (patch.value("bankConfirms", false))
        for (auto& [id, a] : attempts_) a.awaits_bank = false;
    return std::nullopt;
}

// With a delay of 2, the first read counts 2 down to 1, the second 1 down to 0, and the third
// lands the refill and already shows it.
BillingAnswer Billing::balance(std::chrono::sys_days today) {
    for (const std::string& id : attempt_order_) {
        Attempt& a = attempts_.at(id);
        // An attempt waiting for the bank doesn't count down either, so its delay starts with the
        // first read after the confirmation.
        if (!a.accepted || a.landed || a.awaits_bank) continue;
        if (a.reads_left > 0) {
            --a.reads_left;
            continue;
        }
        // A refill starts a new period with a fresh allowance on top of what is left.
        const int size = balance_.value("plan_type", "") == "monthly_tidewell" ? 30 : 12;
        // From the starting balance this gives 8 + 12 = 20, with the rollover left at 2. Two
        // attempts landing in the same read both add their share.
        balance_["tutor_current_remaining"] = balance_.value("tutor_current_remaining", 0) + size;
        // Counted from the day of landing, not from the old period end.
        balance_["billing_period_end"] = iso_date(today + std::chrono::days(30));
        // Without this mark the next read would add the allowance again.
        a.landed = true;
    }
    return {200, balance_};
}

// Shared by the price and the submission, so both agree on who may refill. The annual plan is
// excluded even with the flag set.
bool Billing::refill_offered() const {
    return balance_.value("can_refill", false) && balance_.value("plan_type", "") != "annual_tidewell";
}

// Eligibility comes first: an account that can't refill gets a normal 200 answer, even when the
// price is scripted as missing.
BillingAnswer Billing::refill_price() const {
    if (!refill_offered()) return {200, json{{"status", "unavailable"}, {"reason", "NOT_ELIGIBLE"}}};
    if (price_.is_null()) return {503, json{{"status", "unavailable"}, {"reason", "LOOKUP_FAILED"}}};
    return {200, price_};
}

BillingAnswer Billing::submit_refill(const std::string& body) {
    // Broken JSON gives a discarded value instead of an exception, and that fails the object test
    // below.
    const json b = json::parse(body, nullptr, false);
    if (!b.is_object() || !b.contains("attemptId") || !b["attemptId"].is_string() ||
        b["attemptId"].get<std::string>().empty() || b["attemptId"].get<std::string>().size() > 200)
        return refusal(400, "INVALID_REQUEST", "attemptId is required");
    const std::string id = b["attemptId"];
    auto known = attempts_.find(id);
    // The same attempt is never charged twice.
    if (known != attempts_.end() && known->second.accepted)
        return refusal(409, "IN_PROGRESS", "This refill is already being processed.");
    // Checked before the queue is touched, so a refusal here leaves the scripted outcome for a
    // later submission.
    if (!refill_offered()) return refusal(400, "NOT_AVAILABLE", "Refill is not available on this plan.");

    Outcome o = Outcome::pending;
    if (!outcomes_.empty()) {
        o = outcomes_.front();
        outcomes_.pop_front();
    }
    // Only a new id is added to the order. A retry after a decline reuses its record and place,
    // and both containers keep the same ids, which the `at` calls elsewhere rely on.
    if (known == attempts_.end()) {
        attempt_order_.push_back(id);
        known = attempts_.emplace(id, Attempt{}).first;
    }
    Attempt& a = known->second;
    a.outcome = o;
    // `in_progress` counts as accepted although it is answered with 409: the refill still lands
    // later.
    a.accepted = o == Outcome::pending || o == Outcome::in_progress || o == Outcome::sca_required;
    a.awaits_bank = o == Outcome::sca_required;
    a.reads_left = lands_after_reads_;
    switch (o) {
        case Outcome::pending: return {200, json{{"status", "pending"}}};
        case Outcome::in_progress: return refusal(409, "IN_PROGRESS", "This refill is already being processed.");
        case Outcome::sca_required:
            // The number is the count of different attempt ids so far, 1 for the first.
            return {200, json{{"status", "sca_required"},
                              {"clientSecret", "pi_local" + std::to_string(attempt_order_.size()) + "_secret_local"}}};
        case Outcome::card_declined: return refusal(402, "CARD_DECLINED", "Your card was declined.");
        case Outcome::sca_failed: return refusal(402, "SCA_FAILED", "Your bank did not confirm the payment.");
        case Outcome::update_required:
            return refusal(426, "UPDATE_REQUIRED", "Update Tollivance to the latest version to refill.");
        case Outcome::paused: return refusal(409, "REFILL_PAUSED", "Early refill is paused for this account.");
        case Outcome::not_available: return refusal(400, "NOT_AVAILABLE", "Refill is not available on this plan.");
        case Outcome::server_error: return refusal(500, "INTERNAL", "Internal error");
    }
    // Reached only by a value outside the enum; the cases above all return.
    return refusal(500, "INTERNAL", "Internal error");
}

// Needs both the flag and a tutor total of 0. The flag is cleared on success, so a second claim
// gets 409 until `configure` sets it again.
BillingAnswer Billing::start_grace(std::chrono::sys_days today) {
    if (!balance_.value("can_enter_grace", false) || total_tutor(balance_) != 0)
        return refusal(409, "GRACE_UNAVAILABLE", "Grace is not available for this account.");
    balance_["can_enter_grace"] = false;
    ++grace_claims_;
    return {200, json{{"status", "ok"}, {"grace_ends_at", iso_date(today + std::chrono::days(7))}}};
}

BillingAnswer Billing::checkout(const std::string& body, const std::string& url_base, const std::string& session_id) {
    const json b = json::parse(body, nullptr, false);
    // A missing size or a body that is no object becomes null, which equals neither 5 nor 10.
    const json size = b.is_object() ? b.value("packSize", json()) : json();
    if (!(size == 5 || size == 10) || b.value("hosted", json()) != true)
        return refusal(400, "INVALID_REQUEST", "packSize must be 5 or 10 with a hosted checkout");
    if (!balance_.value("can_purchase_packs", false))
        return refusal(403, "PACKS_UNAVAILABLE", "Session packs aren't available for this account.");
    // Noted after both checks, so the report lists no refused checkout.
    checkouts_.push_back(json{{"id", session_id}, {"packSize", size}});
    return {200, json{{"url", url_base + "/billing/checkout/" + session_id}}};
}

BillingAnswer Billing::portal(const std::string& url_base) const {
    return {200, json{{"url", url_base + "/billing/portal"}}};
}

json Billing::report() const {
    json refills = json::array();
    // Follows the order of first submission; the map alone would sort by id.
    for (const std::string& id : attempt_order_) {
        const Attempt& a = attempts_.at(id);
        refills.push_back(
            json{{"attemptId", id}, {"outcome", name_of(a.outcome)}, {"accepted", a.accepted}, {"landed", a.landed}});
    }
    return json{{"balance", balance_},
                {"refills", refills},
                {"graceClaims", grace_claims_},
                {"checkouts", checkouts_},
                {"queuedOutcomes", outcomes_.size()}};
}

}  // namespace tv::dev_service
