// GrowBuffer: the growth rule, scratch reuse, and sticky failure that keeps the old block.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "bits/grow_buffer.h"

// A failed reallocation must come back as null, also under AddressSanitizer.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

// A new capacity is the larger of the bytes needed and the old capacity plus a quarter of it plus
// 256. From 0 that gives 256, which covers the 10 asked for; from 576 it gives 576 + 144 + 256 =
// 976, short of 5000, so the block becomes exactly 5000.
TEST(GrowBuffer, GrowsByAQuarterPlus256OrExactlyWhatIsNeeded) {
    GrowBuffer buffer = {};
    uint8_t* first = reserveTail(&buffer, 10);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, buffer.data);
    EXPECT_EQ(buffer.capacity, 256u);
    EXPECT_EQ(buffer.size, 0u);

    ASSERT_NE(reserveTail(&buffer, 300), nullptr);
    EXPECT_EQ(buffer.capacity, 576u);   // 256 + 64 + 256
    ASSERT_NE(reserveTail(&buffer, 5000), nullptr);
    EXPECT_EQ(buffer.capacity, 5000u);
    // Reserving leaves size alone. The caller advances it after writing, so each request above
    // counted from 0 and not from the end of the one before.
    EXPECT_EQ(buffer.size, 0u);
    freeGrowBuffer(&buffer);
    EXPECT_EQ(buffer.data, nullptr);
    EXPECT_EQ(buffer.capacity, 0u);
}

TEST(GrowBuffer, TailStartsAfterTheBytesInUseAndKeepsThem) {
    GrowBuffer buffer = {};
    uint8_t* tail = reserveTail(&buffer, 4);
    ASSERT_NE(tail, nullptr);
    for (int i = 0; i < 4; i++) tail[i] = (uint8_t)(i + 1);
    buffer.size = 4;
    // 4 bytes in use plus 1000 need 1004, past the 256 held. The old tail pointer must not be used
    // after this call.
    uint8_t* next = reserveTail(&buffer, 1000);   // forces a move
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next, buffer.data + 4);
    for (int i = 0; i < 4; i++) EXPECT_EQ(buffer.data[i], i + 1);
    freeGrowBuffer(&buffer);
}

// A first block of a large page or more starts on one; it grows, is cut down and fails as
// any other, its bytes kept.
TEST(GrowBuffer, ALargeFirstBlockStartsOnALargePage) {
    const uint64_t largePage = 2u << 20;
    GrowBuffer buffer = {};
    uint8_t* bytes = reserveTail(&buffer, largePage + 5);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ((uintptr_t)bytes % largePage, 0u);
    EXPECT_EQ(buffer.capacity, largePage + 5);
    // The step is just over 4096, so the samples fall in successive 4 KiB pages at shifting
    // offsets, and sample k holds k modulo 256. The last one lands at 511 * 4099 = 2094589, so the
    // final byte is set separately.
    for (uint64_t i = 0; i < largePage + 5; i += 4099) bytes[i] = (uint8_t)(i >> 12);
    bytes[largePage + 4] = 0x5A;
    buffer.size = largePage + 5;
    // Size is already largePage + 5, so this needs 4194309 bytes and the filled block has to grow.
    ASSERT_NE(reserveTail(&buffer, largePage), nullptr);
    for (uint64_t i = 0; i < largePage + 5; i += 4099) ASSERT_EQ(buffer.data[i], (uint8_t)(i >> 12));
    EXPECT_EQ(buffer.data[largePage + 4], 0x5A);
    ASSERT_EQ(trimGrowBuffer(&buffer, largePage / 2), 1);
    for (uint64_t i = 0; i < largePage / 2; i += 4099) ASSERT_EQ(buffer.data[i], (uint8_t)(i >> 12));
    freeGrowBuffer(&buffer);

    GrowBuffer tooLarge = {};
    // With size 0 the sum cannot wrap, so it is the allocation that fails. No block is ever held,
    // hence no free at the end.
    EXPECT_EQ(reserveTail(&tooLarge, uint64_t(1) << 62), nullptr);
    EXPECT_EQ(tooLarge.failed, 1u);
    EXPECT_EQ(tooLarge.data, nullptr);
    EXPECT_EQ(reserveTail(&tooLarge, 1), nullptr);   // sticky
}

TEST(GrowBuffer, ZeroBytesOnAnEmptyBufferIsNullButNotAFailure) {
    GrowBuffer buffer = {};
    // Null alone does not mean failure: with no block there is no tail to point at, and only the
    // failed field tells the two apart.
    EXPECT_EQ(reserveTail(&buffer, 0), nullptr);
    EXPECT_EQ(buffer.failed, 0u);
    EXPECT_NE(reserveTail(&buffer, 1), nullptr);
    EXPECT_NE(reserveTail(&buffer, 0), nullptr);
    freeGrowBuffer(&buffer);
}

TEST(GrowBuffer, OverflowingRequestFailsWithoutTouchingTheBlock) {
    GrowBuffer buffer = {};
    ASSERT_NE(reserveTail(&buffer, 16), nullptr);
    uint8_t* block = buffer.data;
    buffer.size = 16;
    // 16 + (2^64 - 9) wraps to 7, which would seem to fit in the 256 bytes held. The check has to
    // catch the wrap before comparing with the capacity.
    EXPECT_EQ(reserveTail(&buffer, UINT64_MAX - 8), nullptr);
    EXPECT_EQ(buffer.failed, 1u);
    EXPECT_EQ(buffer.data, block);
    EXPECT_EQ(buffer.capacity, 256u);
    EXPECT_EQ(reserveTail(&buffer, 1), nullptr);   // sticky
    freeGrowBuffer(&buffer);
}

TEST(GrowBuffer, FailedReallocationKeepsTheOldBlockAndIsSticky) {
    GrowBuffer buffer = {};
    uint8_t* tail = reserveTail(&buffer, 3);
    ASSERT_NE(tail, nullptr);
    tail[0] = 7;
    buffer.size = 1;
    uint8_t* block = buffer.data;
    // 1 + 2^62 does not wrap, so this fails later than an overflowing request does, and the old
    // block must still survive.
    EXPECT_EQ(reserveTail(&buffer, uint64_t(1) << 62), nullptr);
    EXPECT_EQ(buffer.failed, 1u);
    EXPECT_EQ(buffer.data, block);
    EXPECT_EQ(buffer.size, 1u);
    EXPECT_EQ(buffer.capacity, 256u);
    EXPECT_EQ(buffer.data[0], 7);
    EXPECT_EQ(reserveTail(&buffer, 1), nullptr);
    // A failed buffer still owns its block, so it needs freeing like any other.
    freeGrowBuffer(&buffer);
}

TEST(GrowBuffer, TrimmingCutsTheCapacityDownAndKeepsTheLeadingBytes) {
    struct Case {
        const char* name;
        uint64_t from, to;
    };
    // Each starting size is above 256, so the first reservation gives exactly that capacity.
    const Case cases[] = {{"a large block", 3000000, 70000}, {"a small one", 5000, 300}, {"the same", 5000, 5000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GrowBuffer buffer = {};
        uint8_t* bytes = reserveTail(&buffer, c.from);
        ASSERT_NE(bytes, nullptr);
        for (uint64_t i = 0; i < c.from; i++) bytes[i] = (uint8_t)(i * 7 + 1);
        buffer.size = c.from;
        ASSERT_EQ(trimGrowBuffer(&buffer, c.to), 1);
        EXPECT_EQ(buffer.capacity, c.to);
        // Trimming resets size to 0 while the bytes stay, so the whole block is the tail for the
        // next reservation.
        EXPECT_EQ(buffer.size, 0u);
        EXPECT_EQ(reserveTail(&buffer, c.to), buffer.data);   // no growth: the block serves as it is
        for (uint64_t i = 0; i < c.to; i++) ASSERT_EQ(buffer.data[i], (uint8_t)(i * 7 + 1)) << i;
        freeGrowBuffer(&buffer);
    }
    // Asked for nothing, for more than it holds, or once failed, the block is freed.
    for (uint64_t to : {uint64_t(0), uint64_t(101), uint64_t(100)}) {
        GrowBuffer buffer = {};
        ASSERT_NE(reserveTail(&buffer, 100), nullptr);
        EXPECT_EQ(buffer.capacity, 256u);
        // The first reservation holds 256 bytes, so 101 would fit; lowering the recorded capacity
        // makes it one too many.
        buffer.capacity = 100;   // as if it had been cut down before
        // A trim to 100 would succeed on its own, so this case fails the buffer first.
        if (to == 100) {
            EXPECT_EQ(reserveTail(&buffer, UINT64_MAX), nullptr);
        }
        // A result of 0 leaves the buffer empty with its sticky failure cleared, so no free
        // follows.
        EXPECT_EQ(trimGrowBuffer(&buffer, to), 0);
        EXPECT_EQ(buffer.data, nullptr);
        EXPECT_EQ(buffer.capacity, 0u);
        EXPECT_EQ(buffer.failed, 0u);
    }
}
