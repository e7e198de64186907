// The order in which quitting ends the nested loops that run: innermost first, each asked once,
// the next only after the one asked has returned, and loops that start meanwhile asked too; and
// the same for hiding, which ends one dialog's loop and those inside it.

#include "client/ui/loop_stack.h"

#include <gtest/gtest.h>

namespace {

int dialog, box, menu, help;  // stand-ins: only their addresses count

TEST(LoopStack, EndsInnermostFirstAndAsksEachLoopOnce) {
    loop_stack loops;
    loops.enter(&dialog, loop_kind::dialog);
    loops.enter(&help, loop_kind::help_window);
    loops.enter(&box, loop_kind::message_box);
    loops.enter(&menu, loop_kind::popup_menu);
    EXPECT_FALSE(loops.next_to_ask()) << "nothing is asked before the ending begins";

    loops.begin_ending();
    std::vector<const void*> asked;
    for (int round = 0; round < 10 && !loops.all_returned(); ++round) {
        const std::optional<loop_entry> next = loops.next_to_ask();
        ASSERT_TRUE(next);
        asked.push_back(next->object);
        // Asked again before it returned, nothing new: a close that did not take is never
        // repeated.
        EXPECT_FALSE(loops.next_to_ask());
        EXPECT_FALSE(loops.next_to_ask());
        loops.leave(next->object);
    }
    EXPECT_EQ(asked, (std::vector<const void*>{&menu, &box, &help, &dialog}));
    EXPECT_TRUE(loops.all_returned());
    loops.stop_ending();
    EXPECT_FALSE(loops.all_returned());
}

TEST(LoopStack, ALoopStartedDuringTheEndingIsAskedBeforeTheOneItRunsIn) {
    loop_stack loops;
    loops.enter(&dialog, loop_kind::dialog);
    loops.begin_ending();
    ASSERT_EQ(loops.next_to_ask()->object, &dialog);
    // The dialog's handler shows a message box before the dialog's loop got back.
    loops.enter(&box, loop_kind::message_box);
    const std::optional<loop_entry> next = loops.next_to_ask();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->object, &box);
    EXPECT_EQ(next->kind, loop_kind::message_box);
    loops.leave(&box);
    EXPECT_FALSE(loops.next_to_ask()) << "the dialog was asked already; it returns by itself";
    EXPECT_FALSE(loops.all_returned());
    loops.leave(&dialog);
    EXPECT_TRUE(loops.all_returned());
}

// Hiding ends one dialog's loop and the loops inside it, not the ones it runs in.
TEST(LoopStack, EndingFromADialogEndsItAndTheLoopsInsideItOnly) {
    int outer = 0, other = 0;
    loop_stack loops;
    loops.enter(&outer, loop_kind::dialog);
    loops.enter(&dialog, loop_kind::dialog);
    loops.enter(&help, loop_kind::help_window);
    loops.begin_ending_from({&other, &dialog});
    std::vector<const void*> asked;
    for (int round = 0; round < 10 && !loops.all_returned(); ++round) {
        const std::optional<loop_entry> next = loops.next_to_ask();
        ASSERT_TRUE(next);
        asked.push_back(next->object);
        // The help window's loop asks a question before it returned: that ends as well.
        if (next->object == &help) {
            loops.enter(&box, loop_kind::message_box);
            ASSERT_EQ(loops.next_to_ask()->object, &box);
            loops.leave(&box);
        }
        loops.leave(next->object);
    }
    EXPECT_EQ(asked, (std::vector<const void*>{&help, &dialog}));
    EXPECT_TRUE(loops.all_returned());
    EXPECT_FALSE(loops.next_to_ask()) << "the loop the dialog ran in goes on";
    loops.stop_ending();
    ASSERT_EQ(loops.size(), 1u);

    // None of them runs a loop: nothing to wait for. Quitting then joins and ends every loop.
    loops.begin_ending_from({&dialog});
    EXPECT_TRUE(loops.all_returned());
    loops.begin_ending();
    EXPECT_FALSE(loops.all_returned());
    EXPECT_EQ(loops.next_to_ask()->object, &outer);
}

TEST(LoopStack, InnermostOfAKindAndUnknownLeavesIgnored) {
    loop_stack loops;
    EXPECT_EQ(loops.innermost({loop_kind::dialog}), nullptr);
    loops.enter(&dialog, loop_kind::dialog);
    loops.enter(&box, loop_kind::dialog);
    loops.enter(&menu, loop_kind::popup_menu);
    EXPECT_EQ(loops.innermost({loop_kind::dialog})->object, &box);
    loops.leave(&help);  // never entered
    EXPECT_EQ(loops.size(), 3u);
    // The same object may run a loop twice (a dialog shown again from inside itself): the inner
    // one returns first.
    loops.enter(&dialog, loop_kind::dialog);
    loops.leave(&dialog);
    ASSERT_EQ(loops.size(), 3u);
    EXPECT_EQ(loops.entries()[0].object, &dialog);
    EXPECT_EQ(loops.entries()[2].object, &menu);
}

}  // namespace
