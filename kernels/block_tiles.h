// The tiles of the block plan, as every projection kernel visits them:
// kernel-row tiles (outer) against the projection blocks (inner), each tile
// a rectangle r0 .. r1-1 x a0 .. a1-1 of ray_table. A cursor rather than a
// loop taking a callback, so that members compiled for SSE or AVX run it
// inline without a lambda (which would not inherit their target).
//
//   for (block_tile_t t = block_tiles(R, N, rows); next_block_tile(&t);)
//       ... rows t.r0 .. t.r1-1 against projections t.a0 .. t.a1-1 ...
//
// Sizes are clamped to what is left, so a plan that does not add up exactly
// can neither overrun nor loop for ever.
#ifndef KYVANE_KERNELS_BLOCK_TILES_H
#define KYVANE_KERNELS_BLOCK_TILES_H

#include <stdint.h>

#include "kernels/geometry.h"

struct block_tile_t {
    int r0, r1, a0, a1;          // the current tile
    int R, N, fixed_rows, rb, pb;
    const int32_t *rows, *projs;
};

// The tiles of R kernel rows and N projections: row tiles from the plan's
// row list, or where the plan has none (an AVX plan) of fixed_rows each, or
// one of all rows for fixed_rows 0.
inline block_tile_t block_tiles(int R, int N, int fixed_rows)
{
    block_tile_t t;
    t.r0 = t.r1 = N > 0 ? 0 : R;  // no projections: no tiles
    t.a0 = t.a1 = N;              // the first step starts a row tile
    t.R = R;
    t.N = N;
    t.fixed_rows = fixed_rows > 0 ? fixed_rows : R;
    t.rb = t.pb = 0;
    t.rows = block_lists.row_block_sizes;
    t.projs = block_lists.proj_block_sizes;
    return t;
}

inline int block_tile_clamp(int n, int left)
{
    return n < 1 ? 1 : (n > left ? left : n);
}

// Moves to the next tile; false after the last.
inline bool next_block_tile(block_tile_t *t)
{
    if (t->a1 >= t->N) {
        if (t->r1 >= t->R) return false;
        t->r0 = t->r1;
        t->r1 = t->r0 + block_tile_clamp(t->rows ? t->rows[t->rb++] : t->fixed_rows, t->R - t->r0);
        t->a1 = 0;
        t->pb = 0;
    }
    t->a0 = t->a1;
    t->a1 = t->a0 + block_tile_clamp(t->projs[t->pb++], t->N - t->a0);
    return true;
}

#endif
