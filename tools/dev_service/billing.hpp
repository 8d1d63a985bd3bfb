#pragma once
// The account balance and billing actions of the local service, as the page
// sees them: one balance for every signed-in device of this service, scriptable
// from tests (levels, refill outcomes, grace) through `configure`.
//
// Not thread-safe: the service calls it under its own lock.
#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tv::dev_service {

// An HTTP answer of a billing route.
struct BillingAnswer {
    int status = 200;
    nlohmann::json body;
};

class Billing {
public:
    // What a refill submission answers, in the order tests script them; with
    // none scripted a refill is accepted ("pending").
    enum class Outcome {
        pending,          // 200 pending: accepted, lands after `lands_after_reads` balance reads
        in_progress,      // 409 IN_PROGRESS: accepted, lands as pending does
        sca_required,     // 200 sca_required: accepted, lands only when the bank confirms
        card_declined,    // 402 CARD_DECLINED
        sca_failed,       // 402 SCA_FAILED
        update_required,  // 426 UPDATE_REQUIRED
        paused,           // 409 REFILL_PAUSED
        not_available,    // 400 NOT_AVAILABLE
        server_error,     // 500
    };

    // A paid monthly plan with sessions left, its period ending 20 days after `today`.
    explicit Billing(std::chrono::sys_days today);

    // Applies a scripted state; answers an error text for a patch it refuses
    // (then nothing changed). Keys, all optional:
    //   "balance": fields of the balance record, merged over the current ones
    //   "refillPrice": the price answer, or null for "no price can be looked up"
    //   "refillOutcomes": outcome names queued for the next submissions
    //   "landsAfterReads": balance reads between acceptance and landing (0: the next read)
    //   "bankConfirms": true lets the refills waiting for the bank's confirmation land
    std::optional<std::string> configure(const nlohmann::json& patch);

    // What the routes answer; `today` is the day (UTC) the service counts from.
    // A balance read first lands the accepted refills whose turn has come.
    BillingAnswer balance(std::chrono::sys_days today);
    BillingAnswer refill_price() const;
    BillingAnswer submit_refill(const std::string& body);
    BillingAnswer start_grace(std::chrono::sys_days today);
    // `url_base` is where the service's own pages are ("http://127.0.0.1:N").
    BillingAnswer checkout(const std::string& body, const std::string& url_base, const std::string& session_id);
    BillingAnswer portal(const std::string& url_base) const;

    // Everything a test reads back: the balance, each refill attempt with its
    // outcome and whether it landed, the grace claims and the checkouts made.
    nlohmann::json report() const;

    static std::optional<Outcome> outcome_named(const std::string& name);
    static const char* name_of(Outcome o);
    static int total_tutor(const nlohmann::json& balance);

private:
    struct Attempt {
        Outcome outcome;
        bool accepted = false;
        bool landed = false;
        bool awaits_bank = false;
        int reads_left = 0;
    };
    bool refill_offered() const;

    nlohmann::json balance_;
    nlohmann::json price_;
    std::deque<Outcome> outcomes_;
    int lands_after_reads_ = 0;
    std::map<std::string, Attempt> attempts_;
    std::vector<std::string> attempt_order_;
    int grace_claims_ = 0;
    nlohmann::json checkouts_ = nlohmann::json::array();
};

}  // namespace tv::dev_service
