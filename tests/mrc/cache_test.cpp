// The slot cache: depth rule, slot states, counters, sharing and release.
#include <gtest/gtest.h>

#include "tests/mrc/mrc_test_util.h"

using namespace mrc_test;

namespace {

// Counters must match the slot table whenever the lock is free.
void expect_invariants(const mrc_image_t &rec)
{
    // A slot counts as ready in state 0 and as owed in state 1, 3 or 4; a slot in state 2 counts
    // toward neither.
    const mrc_cache_t *c = rec.cache;
    int ready = 0, owed = 0;
    for (int s = 0; s < c->nslots; ++s) {
        const int st = c->slots[s].state;
        ready += st == 0;
        owed += st == 1 || st == 3 || st == 4;
    }
    EXPECT_EQ(c->ready, ready);
    EXPECT_EQ(c->owed, owed);
    // A record opened for reading must never leave rows waiting for the writer.
    if (!rec.writable) {
        EXPECT_EQ(c->pending, 0);
    }
}

TEST(MrcCache, DepthRule)
{
    scratch_dir_t dir;
    struct Case { int request, step, limit, depth; };
    // Each row is a depth request, a step, a limit and the depth expected back. The depth is
    // capped at the limit and rounded down to a multiple of the step, but it is never less than
    // one step. For example, 30 with step 4 and limit 30 gives 28. With step 8 and limit 3 it
    // still gives 8, and a request of 0 or below gives one step.
    const Case cases[] = {
        {10, 4, 100, 8}, {0, 4, 100, 4}, {-7, 1, 100, 1}, {100, 8, 3, 8},
        {30, 4, 30, 28}, {5, 1, 3, 3}, {16, 8, 100, 16},
    };
    for (const Case &c : cases) {
        mrc_image_t rec;
        int depth = c.request;
        ASSERT_EQ(mrc_create(dir.file("d.mrc").c_str(), &rec, 3, 2, c.limit, 0, &depth, c.step, 0), 0);
        EXPECT_EQ(depth, c.depth) << c.request << " " << c.step << " " << c.limit;
        EXPECT_EQ(rec.cache->depth, c.depth);
        // With step 1 every plane is its own slot; with step 4 and depth 8 there are 2 slots.
        EXPECT_EQ(rec.cache->nslots, c.depth / c.step);
        EXPECT_EQ(rec.cache->rows, 2);
        EXPECT_EQ(rec.cache->nx, 3);
        EXPECT_EQ(mrc_cache_step(&rec), c.step);
        // The buffer holds depth planes of rows x nx floats, one flat block.
        EXPECT_EQ(rec.data[c.depth - 1][1] + 3 - rec.data[0][0], c.depth * 6);
        expect_invariants(rec);
        mrc_close(&rec, NULL);
    }
}

TEST(MrcCache, InitialStatesAndCounts)
{
    scratch_dir_t dir;
    const std::string tilt = dir.file("t.mrc");
    write_volume(tilt, 3, 10, 4, 1, [](int, int, int) { return 0; });
    struct Case { int kind; int state; int count0; int count1; };
    // kind 0: read along axis 0, 1: read along axis 1, 2: write, 3: write reloading
    const Case cases[] = {{0, 1, 4, 0}, {1, 3, 4, 0}, {2, 0, 4, 0}, {3, 3, 0, 0}};
    for (const Case &c : cases) {
        mrc_image_t rec;
        int depth = 4;
        // Kinds 0 and 1 read the 3 x 10 x 4 tilt file along that axis. Kinds 2 and 3 create a
        // file, passing kind minus 2 as the reload flag.
        if (c.kind < 2)
            ASSERT_EQ(mrc_open(tilt.c_str(), &rec, c.kind, 0, 0, &depth, 1), 0);
        else
            ASSERT_EQ(mrc_create(dir.file("o.mrc").c_str(), &rec, 3, 4, 10, 0, &depth, 1, c.kind - 2), 0);
        for (int s = 0; s < 4; ++s) {
            EXPECT_EQ(rec.cache->slots[s].state, c.state);
            EXPECT_EQ(rec.cache->slots[s].row, -1);
        }
        // The count for 0 is not a tally of one state. Kinds 1 and 3 both start every slot in
        // state 3, yet they report 4 and 0.
        EXPECT_EQ(mrc_cache_count(&rec, 0), c.count0) << c.kind;
        EXPECT_EQ(mrc_cache_count(&rec, 1), c.count1) << c.kind;
        EXPECT_EQ(mrc_errno(), 0);
        // Only 0 and 1 are accepted here. Any other value returns -1 with error 13, while the
        // valid calls above leave the error at 0.
        EXPECT_EQ(mrc_cache_count(&rec, 2), -1);
        EXPECT_EQ(mrc_errno(), 13);
        // rows follows the file's 4 sections when reading along axis 0 and its 10 rows along axis
        // 1. For a create it takes the 4 given as the second size.
        EXPECT_EQ(rec.cache->rows, c.kind == 0 ? 4 : 10 * (c.kind == 1) + 4 * (c.kind >= 2));
        expect_invariants(rec);
        mrc_close(&rec, NULL);
    }
}

// Each test starts from a 2 x 2 output with depth 3 and step 1, which gives three slots in state
// 0.
class WriteCache : public ::testing::Test {
protected:
    scratch_dir_t dir;
    mrc_image_t rec;
    // A failed ASSERT in SetUp returns early, so TearDown closes only a record that was really
    // created.
    bool created = false;
    void SetUp() override
    {
        int depth = 3;
        ASSERT_EQ(mrc_create(dir.file("w.mrc").c_str(), &rec, 2, 2, 30, 0, &depth, 1, 0), 0) << mrc_reason();
        created = true;
    }
    void TearDown() override
    {
        if (created) mrc_close(&rec, NULL);
    }
    // The state is changed directly, but ready and owed are moved with it, so expect_invariants
    // still holds after the edit.
    void set_state(int s, int state)
    {
        mrc_cache_t *c = rec.cache;
        c->ready -= c->slots[s].state == 0;
        c->owed -= c->slots[s].state == 1 || c->slots[s].state >= 3;
        c->slots[s].state = state;
        c->ready += state == 0;
        c->owed += state == 1 || state >= 3;
    }
};

TEST_F(WriteCache, RoundRobinCursor)
{
    set_state(1, 2);
    rec.cache->next = 1;
    // The scan starts at the cursor (slot 1), skips the taken slot 1 and returns 2. The cursor
    // then wraps past the end to 0.
    EXPECT_EQ(mrc_cache_acquire(&rec, -1), 2);
    EXPECT_EQ(rec.cache->next, 0);
    EXPECT_EQ(mrc_cache_acquire(&rec, -1), 0);
    EXPECT_EQ(rec.cache->next, 1);
    EXPECT_EQ(rec.cache->ready, 0);
    // Nothing left: -1 after a full turn, the cursor back where it was, and
    // the thread's error code untouched.
    mrc_cache_count(&rec, 5);
    EXPECT_EQ(mrc_cache_acquire(&rec, -1), -1);
    EXPECT_EQ(rec.cache->next, 1);
    EXPECT_EQ(mrc_errno(), 13);
    // Putting slot 0 back makes it ready again, so the next free acquire finds it.
    EXPECT_EQ(mrc_cache_putback(&rec, 0), 0);
    EXPECT_EQ(mrc_cache_acquire(&rec, -1), 0);
    expect_invariants(rec);
}

TEST_F(WriteCache, AcquireByRow)
{
    for (int s = 0; s < 3; ++s) rec.cache->slots[s].row = 5;
    set_state(0, 3);
    set_state(1, 4);
    set_state(2, 3);
    // Slots in state 3 or 4 hold the row but cannot be handed out.
    EXPECT_EQ(mrc_cache_acquire(&rec, 5), -1);  // still to be loaded, or in transfer
    set_state(2, 0);
    set_state(1, 0);
    EXPECT_EQ(mrc_cache_acquire(&rec, 6), -1);
    EXPECT_EQ(mrc_cache_acquire(&rec, 5), 1);  // the lower of two ready slots
    EXPECT_EQ(rec.cache->next, 0);             // by row leaves the cursor alone
    EXPECT_EQ(mrc_cache_acquire(&rec, 5), 2);
    // A slot handed out by row is marked taken (state 2), just like one taken by the cursor.
    EXPECT_EQ(rec.cache->slots[2].state, 2);
    expect_invariants(rec);
}

TEST_F(WriteCache, ReleaseKeepsRowAndOwesTheWriter)
{
    const int s = mrc_cache_acquire(&rec, -1);
    ASSERT_EQ(mrc_cache_set_row(&rec, s, 12), 0);
    EXPECT_EQ(mrc_cache_get_row(&rec, s), 12);
    // On a writable cache, release moves the slot to state 1, keeps its row, and adds one to both
    // owed and pending.
    ASSERT_EQ(mrc_cache_release(&rec, s), 0);
    EXPECT_EQ(rec.cache->slots[s].state, 1);
    EXPECT_EQ(rec.cache->slots[s].row, 12);
    EXPECT_EQ(rec.cache->owed, 1);
    EXPECT_EQ(rec.cache->pending, 1);
    EXPECT_EQ(mrc_cache_count(&rec, 1), 1);
    expect_invariants(rec);
}

TEST_F(WriteCache, BadArgumentsChangeNothing)
{
    rec.cache->slots[0].row = 4;
    const mrc_cache_t before = *rec.cache;
    // Both -1 and 3, one past the last of three slots, are out of range.
    for (int bad : {-1, 3}) {
        // A valid count resets the error to 0, so each 13 below comes from the call just before
        // it.
        mrc_cache_count(&rec, 0);
        EXPECT_EQ(mrc_cache_putback(&rec, bad), -1);
        EXPECT_EQ(mrc_errno(), 13);
        mrc_cache_count(&rec, 0);
        EXPECT_EQ(mrc_cache_release(&rec, bad), -1);
        EXPECT_EQ(mrc_errno(), 13);
        mrc_cache_count(&rec, 0);
        EXPECT_EQ(mrc_cache_set_row(&rec, bad, 1), -1);
        EXPECT_EQ(mrc_errno(), 13);
        mrc_cache_count(&rec, 0);
        EXPECT_EQ(mrc_cache_get_row(&rec, bad), -1);
        EXPECT_EQ(mrc_errno(), 13);
    }
    // A row below -1 is refused and the slot keeps row 4.
    EXPECT_EQ(mrc_cache_set_row(&rec, 0, -2), -1);
    EXPECT_EQ(mrc_errno(), 13);
    EXPECT_EQ(rec.cache->slots[0].row, 4);
    EXPECT_EQ(mrc_cache_get_row(&rec, 1), -1);  // no row, but a valid slot
    EXPECT_EQ(mrc_errno(), 0);
    EXPECT_EQ(rec.cache->ready, before.ready);
    EXPECT_EQ(rec.cache->owed, before.owed);
    EXPECT_EQ(rec.cache->pending, before.pending);
    for (int s = 0; s < 3; ++s) EXPECT_EQ(rec.cache->slots[s].state, 0);
}

TEST(MrcCache, ReleaseOnReadCaches)
{
    scratch_dir_t dir;
    const std::string tilt = dir.file("t.mrc");
    write_volume(tilt, 3, 8, 4, 2, [](int x, int, int) { return x; });
    for (int axis = 0; axis < 2; ++axis) {
        mrc_image_t rec;
        int depth = 2;
        ASSERT_EQ(mrc_open(tilt.c_str(), &rec, axis, 0, 0, &depth, 1), 0);
        // Axis 0 fills by rows and axis 1 by sections. Each load fills both slots of depth 2.
        const int got = axis == 0 ? mrc_cache_fill_rows(&rec, 0) : mrc_cache_fill_sections(&rec, 0);
        ASSERT_EQ(got, 2);
        const int s = mrc_cache_acquire(&rec, -1);
        ASSERT_EQ(s, 0);
        EXPECT_EQ(mrc_cache_get_row(&rec, s), 0);
        ASSERT_EQ(mrc_cache_release(&rec, s), 0);
        // On a read cache, release drops the row to -1 and owes nothing to a writer. The slot
        // returns to the state that each axis starts from.
        EXPECT_EQ(rec.cache->slots[s].state, axis == 0 ? 1 : 3);
        EXPECT_EQ(rec.cache->slots[s].row, -1);
        EXPECT_EQ(rec.cache->pending, 0);
        EXPECT_EQ(mrc_cache_count(&rec, 0), 1);
        expect_invariants(rec);
        mrc_close(&rec, NULL);
    }
}

TEST(MrcCache, SharedCacheIsFreedByTheLastClose)
{
    scratch_dir_t dir;
    const std::string old = dir.file("old.mrc");
    write_volume(old, 4, 3, 6, 2, [](int x, int y, int z) { return x + 10 * y + 100 * z; });
    mrc_image_t out, resumed;
    int depth = 4;
    // Output of 4 x 3 x 6 with the reload flag set; the resumed file is read along axis 1,
    // sections 2 to 5, with no cache of its own.
    ASSERT_EQ(mrc_create(dir.file("new.mrc").c_str(), &out, 4, 3, 6, 0, &depth, 1, 1), 0);
    ASSERT_EQ(mrc_open(old.c_str(), &resumed, 1, 2, 4, NULL), 0);
    mrc_share_cache(&out, &resumed);
    EXPECT_EQ(resumed.cache, out.cache);
    EXPECT_EQ(resumed.data, out.data);
    EXPECT_EQ(out.cache->share, 1);
    // The resumed record loads into the output's slots, from its own range.
    EXPECT_EQ(mrc_cache_fill_sections(&resumed, 0), 4);
    // Slot 1 holds section 2 + 1 = 3 of the old file. Row 2, x 3 there is 3 + 20 + 300 = 323.
    EXPECT_EQ(out.data[1][2][3], 3 + 10 * 2 + 100 * 3);
    EXPECT_EQ(mrc_cache_acquire(&out, 3), 3);
    mrc_cache_t *shared = out.cache;
    // Closing the borrower lowers the share count instead of freeing the cache, and leaves slot 3
    // taken.
    ASSERT_EQ(mrc_close(&resumed, NULL), 0);
    EXPECT_EQ(shared->share, 0);  // still alive: under ASan a freed cache would trap
    EXPECT_EQ(shared->slots[3].state, 2);
    // The buffer is written after the borrower's close, so it must still be live.
    out.data[3][0][0] = 1.0f;
    ASSERT_EQ(mrc_close(&out, NULL), 0);  // frees it; a leak checker sees the rest
}

}  // namespace
