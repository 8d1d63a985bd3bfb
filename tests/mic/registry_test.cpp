/*
 * Checks the bookkeeping that bounds how many capture members exist at once. A reservation returns
 * a token whose destruction gives the place back, while a token moved into quarantine leaves its
 * member counted for good, together with what it holds. Admission therefore depends on the members
 * present, on whether they can still end, and on a latch that asks for a restart. The last tests
 * cover the ledger that keeps evidence of a left-over file and the one-time record of whether an
 * artifact was created.
 */
#include <gtest/gtest.h>

#include "fakes.hpp"
#include "mic/lifecycle_registry.hpp"

using namespace tv::mic::lifecycle;

namespace {

// With a capacity of 3, constructions are refused once three members are present, while disposal
// and terminal members may take a fourth place.
std::shared_ptr<Registry> make_registry() { return std::make_shared<Registry>(3); }

// Fills the registry with `n` members of the given class (tokens kept by the caller).
std::vector<ReservedSlot> fill(Registry& r, int n, MemberClass cls, OpId first = 100) {
    std::vector<ReservedSlot> out;
    // Reservations are dereferenced unchecked, so n must fit: at most four, and four only for a
    // class that may use the extra place. Ids from 100 up stay clear of the small ids that the
    // tests ask for.
    for (int i = 0; i < n; ++i) out.push_back(std::move(*r.try_reserve_slot(first + i, cls, false)));
    return out;
}

TEST(Registry, CapacityTable) {
    struct Case {
        const char* name;
        int present;      // members already there (terminal members of earlier work)
        MemberClass cls;  // class asked for (ignored when capture is true)
        bool capture;     // the three members of a capture
        bool restart;
        std::optional<RegistryRefusal> expect;
    };
    // A capture brings three members and may reach into the extra place: 1 + 3 = 4 fits, 2 + 3 = 5
    // does not. Disposal ignores the restart flag as long as there is room, but a full registry
    // with the flag set answers RestartRequired and not Busy.
    const std::vector<Case> cases = {
        {"capture into empty", 0, {}, true, false, std::nullopt},
        {"capture beside one earlier member", 1, {}, true, false, std::nullopt},
        {"capture beside two members", 2, {}, true, false, RegistryRefusal::Busy},
        {"capture when restart is required", 0, {}, true, true, RegistryRefusal::RestartRequired},
        {"construct with two present", 2, MemberClass::ConstructMember, false, false, std::nullopt},
        {"construct with three present", 3, MemberClass::ConstructMember, false, false, RegistryRefusal::Busy},
        {"disposal uses the extra slot", 3, MemberClass::DisposalMember, false, false, std::nullopt},
        {"terminal beyond the extra slot", 4, MemberClass::TerminalMember, false, false, RegistryRefusal::Busy},
        {"construct when restart is required", 0, MemberClass::ConstructMember, false, true,
         RegistryRefusal::RestartRequired},
        {"disposal goes on when restart is required", 0, MemberClass::DisposalMember, false, true, std::nullopt},
        {"full registry and restart required", 4, MemberClass::DisposalMember, false, true,
         RegistryRefusal::RestartRequired},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = make_registry();
        // The tokens must live until the verdict is in, since dropping them would empty the
        // registry again. Terminal members are used because they can fill all four places.
        auto held = fill(*r, c.present, MemberClass::TerminalMember);
        std::optional<RegistryRefusal> got;
        if (c.capture) {
            // The ids belong to the construct, plane and terminal member in this order, which the
            // check of id 2 relies on.
            auto a = r->admit_capture(1, 2, 3, c.restart);
            if (!a) got = a.error();
            else EXPECT_EQ(r->class_of(2), MemberClass::PlaneMember);
        } else {
            auto s = r->try_reserve_slot(1, c.cls, c.restart);
            if (!s) got = s.error();
        }
        EXPECT_EQ(got, c.expect);
    }
}

TEST(Registry, LatchRefusesEveryConstructionEvenWhenEmpty) {
    auto r = make_registry();
    r->latch_long_running();
    // The restart argument is false here, so the refusal comes from the registry's own latch.
    // Disposal is still admitted below, because streams that are already open have to be shut
    // down.
    EXPECT_EQ(r->admit_capture(1, 2, 3, false).error(), RegistryRefusal::RestartRequired);
    EXPECT_EQ(r->try_reserve_slot(4, MemberClass::ConstructMember, false).error(), RegistryRefusal::RestartRequired);
    EXPECT_TRUE(r->try_reserve_slot(5, MemberClass::DisposalMember, false).has_value());
}

TEST(Registry, TokensReleaseOnceAndQuarantinedMembersStay) {
    auto r = make_registry();
    {
        auto a = std::move(*r->admit_capture(1, 2, 3, false));
        EXPECT_EQ(r->member_count(), 3u);
        ReservedSlot moved(std::move(a.plane));  // the moved-from token releases nothing
        RetainedHold hold;
        hold.reason = "kept";
        // Moving the token in ends its power to release: the terminal member outlives this scope,
        // and the hold stays with the registry.
        ReservedSlot::into_quarantine(std::move(a.terminal), std::move(hold));
        // Marking in place changes the class by id but leaves the token with its owner, so the
        // member is still released when a goes out of scope.
        ReservedSlot::quarantine_in_place(*r, 1);
        EXPECT_EQ(r->class_of(1), MemberClass::QuarantinedMember);
    }
    // construct member (marked in place) and plane member were released by their
    // tokens; the terminal member stays quarantined with its hold.
    EXPECT_EQ(r->member_count(), 1u);
    EXPECT_EQ(r->class_of(3), MemberClass::QuarantinedMember);
    EXPECT_EQ(r->retained_count(), 1u);
    // Quarantine alone does not latch; that takes into_quarantine_latched.
    EXPECT_FALSE(r->is_latched());
}

TEST(Registry, QuarantinedMembersAloneAskForARestartNotBusy) {
    auto r = make_registry();
    for (OpId op : {10, 11}) {
        auto s = r->try_reserve_slot(op, MemberClass::TerminalMember, false);
        ReservedSlot::into_quarantine(std::move(*s), RetainedHold{});
    }
    // Two members and three more make five, one too many. Two terminal members would give Busy,
    // but quarantined ones never leave, so waiting could not help.
    EXPECT_EQ(r->admit_capture(1, 2, 3, false).error(), RegistryRefusal::RestartRequired);
    // with only one quarantined member a capture still fits
    auto r2 = make_registry();
    auto s = r2->try_reserve_slot(10, MemberClass::TerminalMember, false);
    ReservedSlot::into_quarantine(std::move(*s), RetainedHold{});
    EXPECT_TRUE(r2->admit_capture(1, 2, 3, false).has_value());
}

TEST(Registry, LatchedQuarantineLatches) {
    auto r = make_registry();
    auto s = r->try_reserve_slot(7, MemberClass::PlaneMember, false);
    ReservedSlot::into_quarantine_latched(std::move(*s), RetainedHold{});
    EXPECT_TRUE(r->is_latched());
}

TEST(Registry, ReclassToDisposal) {
    auto r = make_registry();
    auto a = std::move(*r->admit_capture(1, 2, 3, false));
    {
        // The construct token is used up and a token for the same id comes back under the new
        // class; dropping that one releases the member.
        auto d = reclass_to_disposal(std::move(a.construct));
        EXPECT_EQ(r->class_of(1), MemberClass::DisposalMember);
    }
    EXPECT_EQ(r->class_of(1), std::nullopt);
}

// Evidence that counts its own destruction, so that a test sees when the ledger lets go of it. The
// counter belongs to the test and must outlive the evidence.
struct CountingEvidence final : RetainedArtifactEvidence {
    explicit CountingEvidence(std::string p, int* drops) : p_(std::move(p)), drops_(drops) {}
    ~CountingEvidence() override { ++*drops_; }
    std::filesystem::path path() override { return p_; }
    std::optional<std::string> fingerprint() override { return std::nullopt; }
    bool still_resolves() override { return false; }
    bool reclaim() override { return false; }
    std::string p_;
    int* drops_;
};

TEST(CaptureQuarantine, KeepsOnlyTheLastEvidenceAndAnswersZero) {
    auto holder = std::make_shared<ArtifactHolder>();
    CaptureQuarantine q(holder);
    int drops = 0;
    auto s1 = q.reserve_cleanup();
    // Two cleanups may be reserved at once although the ledger keeps a single piece of evidence.
    auto s2 = q.reserve_cleanup();
    ASSERT_TRUE(s1 && s2);
    EXPECT_EQ(s1->quarantine(std::make_unique<CountingEvidence>("a", &drops)), 0u);
    EXPECT_EQ(s2->quarantine(std::make_unique<CountingEvidence>("b", &drops)), 0u);
    // Storing "b" has pushed out and destroyed "a".
    EXPECT_EQ(drops, 1);
    auto ev = holder->take();
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->path(), "b");
    EXPECT_EQ(q.reclaim_retained(), std::nullopt);
}

TEST(SessionConstruction, RecordsOnce) {
    auto c = std::make_shared<SessionConstruction>();
    {
        ArtifactCreationPermit p(c);
        // The permit is destroyed right after this, and that must not overwrite the Created it has
        // just recorded.
        p.into_created();
    }
    EXPECT_EQ(c->state(), SessionConstruction::State::Created);
    auto c2 = std::make_shared<SessionConstruction>();
    { ArtifactCreationPermit p(c2); }
    // Dropping the unused permit has already recorded NeverCreated, so this later call comes to
    // nothing.
    c2->mark_created();
    EXPECT_EQ(c2->state(), SessionConstruction::State::NeverCreated);
}

}  // namespace
