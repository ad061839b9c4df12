// The tiles every projection kernel visits: exactly the rectangles of the
// plan, rows outer and projections inner, with row tiles from the plan's
// row list or of a fixed count.
#include "kernels/block_tiles.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace {

using tile = std::array<int, 4>;  // r0, r1, a0, a1

TEST(BlockTiles, VisitTheRectanglesOfThePlanInOrder)
{
    const struct {
        const char *name;
        std::vector<int32_t> rows, projs;  // rows empty: no row list
        int R, N, fixed_rows;
        std::vector<tile> want;
    } cases[] = {
        {"row list", {2, 2, 1}, {3, 1}, 5, 4, 0,
         {{0, 2, 0, 3}, {0, 2, 3, 4}, {2, 4, 0, 3}, {2, 4, 3, 4}, {4, 5, 0, 3}, {4, 5, 3, 4}}},
        {"row list wins over a fixed count", {3}, {2}, 3, 2, 1, {{0, 3, 0, 2}}},
        {"fixed rows, last tile short", {}, {2, 2, 1}, 9, 5, 4,
         {{0, 4, 0, 2}, {0, 4, 2, 4}, {0, 4, 4, 5},
          {4, 8, 0, 2}, {4, 8, 2, 4}, {4, 8, 4, 5},
          {8, 9, 0, 2}, {8, 9, 2, 4}, {8, 9, 4, 5}}},
        {"fixed 0: all rows in one tile", {}, {5}, 3, 5, 0, {{0, 3, 0, 5}}},
        // Sizes below 1 count as 1, sizes past the end are cut.
        {"plan that does not add up", {0, 10}, {-1, 7}, 3, 2, 0,
         {{0, 1, 0, 1}, {0, 1, 1, 2}, {1, 3, 0, 1}, {1, 3, 1, 2}}},
    };
    const block_lists_t saved = block_lists;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int32_t> rows = c.rows, projs = c.projs;
        block_lists = block_lists_t{projs.data(), rows.empty() ? nullptr : rows.data(), 0, 0};
        std::vector<tile> got;
        for (block_tile_t t = block_tiles(c.R, c.N, c.fixed_rows); next_block_tile(&t);) {
            got.push_back({t.r0, t.r1, t.a0, t.a1});
            if (got.size() > c.want.size()) break;  // a cursor that never ends
        }
        EXPECT_EQ(got, c.want);
    }
    block_lists = saved;
}

}  // namespace
