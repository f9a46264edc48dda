// The routing matrix: shapes, products, resizing, removing columns, equality, its text, its
// copies to plain arrays and the shared upmix tables.
#include "engine/KWMatrix.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

namespace {

// Checks the routing matrix by building small matrices with known cells and comparing results
// exactly, without tolerances. The helpers feed most cases: one copies literal rows in cell by
// cell, one fills cells with values that encode their position, and one pulls a column back out
// for comparison. Several cases compare object addresses as well as values, because an operation
// with nothing to do hands back the same object, and the shared tables exist once. The later cases
// set the size fields apart from the content and pass negative sizes to the plain-array
// allocators.
KWMatrixRef fromRows(const KWMatrix::Content& rows) {
    auto m = KWMatrix::zeroMatrixWithRows(rows.size(), rows.empty() ? 0 : rows[0].size());
    for (size_t i = 0; i < rows.size(); ++i)
        for (size_t j = 0; j < rows[i].size(); ++j) m->setValue(rows[i][j], i, j);
    return m;
}

// Column c of an 8 × 8 matrix holds 10·row + c, so a column says where it came from.
KWMatrixRef numbered(uint64_t rows, uint64_t columns) {
    auto m = KWMatrix::zeroMatrixWithRows(rows, columns);
    for (uint64_t i = 0; i < rows; ++i)
        for (uint64_t j = 0; j < columns; ++j) m->setValue(double(10 * i + j), i, j);
    return m;
}

// Reads through valueAtRow, which answers zero outside the matrix, so a wrong column index shows
// up as a column of zeros and not as a crash.
std::vector<double> column(const KWMatrixConstRef& m, uint64_t c) {
    std::vector<double> values;
    for (uint64_t i = 0; i < m->rows(); ++i) values.push_back(m->valueAtRow(i, c));
    return values;
}

// The text before the first '>' holds an address that differs from run to run, so exact
// comparisons use only what follows. Without a '>', npos + 1 wraps to 0 and the whole text comes
// back.
std::string tail(const std::string& text) { return text.substr(text.find('>') + 1); }

}  // namespace

TEST(KWMatrix, ZeroRowsOrColumnsGiveTheEmptyMatrix) {
    auto m = KWMatrix::matrixWithRows(3, 0, 1.0);
    EXPECT_EQ(m->rows(), 0u);
    EXPECT_EQ(m->columns(), 0u);
    EXPECT_TRUE(m->contentArray().empty());
    EXPECT_EQ(KWMatrix::identityMatrixWithSize(0)->rows(), 0u);
}

TEST(KWMatrix, ReadingOutsideGivesZeroAndWritingOutsideChangesNothing) {
    EXPECT_EQ(KWMatrix::zeroMatrixWithRows(0, 0)->valueAtRow(0, 0), 0.0);
    auto m = KWMatrix::matrixWithRows(2, 2, 1.0);
    // Index 2 is the first one past the end, tried once as a row and once as a column.
    m->setValue(9, 2, 0);
    m->setValue(9, 0, 2);
    EXPECT_TRUE(m->isEquelToMatrix(KWMatrix::matrixWithRows(2, 2, 1.0)));
}

TEST(KWMatrix, ProductOfMatchingShapesOnly) {
    auto a = numbered(2, 3);
    // Three columns cannot meet two rows, so the result is a null pointer, not an empty matrix;
    // callers have to check for it.
    EXPECT_EQ(a->multipliedMatrixWithMatrix(numbered(2, 3)), nullptr);
    EXPECT_EQ(a->multipliedMatrixWithMatrix(nullptr), nullptr);
    auto p = a->multipliedMatrixWithMatrix(numbered(3, 4));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->rows(), 2u);
    EXPECT_EQ(p->columns(), 4u);
    // row 1 = (10, 11, 12); column 3 = (3, 13, 23): 30 + 143 + 276
    EXPECT_EQ(p->valueAtRow(1, 3), 449.0);
}

TEST(KWMatrix, Transpose) {
    auto t = numbered(2, 3)->transposeMatrix();
    EXPECT_EQ(t->rows(), 3u);
    EXPECT_EQ(t->columns(), 2u);
    // Row 2, column 1 of the transpose is row 1, column 2 of the source: 10·1 + 2 = 12.
    EXPECT_EQ(t->valueAtRow(2, 1), 12.0);
}

TEST(KWMatrix, ResizeKeepsTheCornerAndPadsWithZeros) {
    auto m = fromRows({{1, 2}, {3, 4}});
    EXPECT_TRUE(m->matrixWithRows(4, 3)->isEquelToMatrix(fromRows({{1, 2, 0}, {3, 4, 0}, {0, 0, 0}, {0, 0, 0}})));
    EXPECT_TRUE(m->matrixWithRows(1, 1)->isEquelToMatrix(fromRows({{1}})));
    EXPECT_EQ(m->matrixWithRows(0, 5)->rows(), 0u);
}

TEST(KWMatrix, RemovingColumns) {
    // Cut to 32 bits this index would become 1 and remove a real column, so the cases using it
    // show that indexes are compared at full width.
    constexpr uint64_t kHuge = (1ull << 32) + 1;  // not column 1
    struct Case {
        const char* what;
        uint64_t rows, columns;
        bool one;  // matrixByRemovingColumn (the first index) rather than matrixByRemovingColumns
        std::vector<uint64_t> removed;
        std::optional<std::vector<uint64_t>> kept;  // none: the very same object comes back
    } cases[] = {
        {"one that is not there", 2, 4, true, {5}, std::nullopt},
        {"one just past the last", 2, 4, true, {4}, std::nullopt},
        {"one of the empty matrix", 0, 0, true, {0}, std::nullopt},
        {"one keeps the order of the others", 2, 4, true, {1}, std::vector<uint64_t>{0, 2, 3}},
        {"the only one gives the empty matrix", 3, 1, true, {0}, std::vector<uint64_t>{}},
        {"7, 2, 6, 3 of 8", 8, 8, false, {7, 2, 6, 3}, std::vector<uint64_t>{0, 1, 4, 5}},
        {"2, 3, 6, 7 of 8", 8, 8, false, {2, 3, 6, 7}, std::vector<uint64_t>{0, 1, 4, 5}},
        {"indexes beyond the matrix are ignored", 2, 4, false, {3, 9}, std::vector<uint64_t>{0, 1, 2}},
        {"an empty list", 2, 4, false, {}, std::nullopt},
        {"only indexes beyond the matrix", 2, 4, false, {4, 100}, std::nullopt},
        // The positional rule would have dropped column 2 as well.
        {"a duplicate counts once", 2, 4, false, {1, 1}, std::vector<uint64_t>{0, 2, 3}},
        {"2^32 + 1 alone", 2, 4, false, {kHuge}, std::nullopt},
        {"2^32 + 1 and 0", 2, 4, false, {kHuge, 0}, std::vector<uint64_t>{1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto m = c.rows ? numbered(c.rows, c.columns) : KWMatrix::zeroMatrixWithRows(0, 0);
        auto r = c.one ? m->matrixByRemovingColumn(c.removed[0]) : m->matrixByRemovingColumns(c.removed);
        // No expected columns means nothing was removed, and then the result must be the same
        // object, not an equal copy.
        if (!c.kept) {
            EXPECT_EQ(r.get(), m.get());
            continue;
        }
        EXPECT_NE(r.get(), m.get());
        // Removing the last column also drops the rows: 3 × 1 becomes 0 × 0, not 3 × 0.
        EXPECT_EQ(r->rows(), c.kept->empty() ? 0u : c.rows);
        ASSERT_EQ(r->columns(), c.kept->size());
        for (uint64_t i = 0; i < c.kept->size(); ++i)
            EXPECT_EQ(column(r, i), column(m, (*c.kept)[i])) << "column " << i;
    }
}

TEST(KWMatrix, NaNIsUnequalToACopyAndEqualToItself) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    auto m = fromRows({{1, nan}});
    // NaN never compares equal to itself, so two matrices with the same cells differ here. The
    // next check can hold only because the same object counts as equal whatever its cells contain.
    EXPECT_FALSE(m->isEquelToMatrix(fromRows({{1, nan}})));
    EXPECT_TRUE(m->isEquelToMatrix(m));
    EXPECT_FALSE(m->isEquelToMatrix(nullptr));
    EXPECT_FALSE(m->isEquelToMatrix(m->transposeMatrix()));
    EXPECT_TRUE(KWMatrix::zeroMatrixWithRows(0, 0)->isEquelToMatrix(KWMatrix::identityMatrixWithSize(0)));
}

TEST(KWMatrix, Description) {
    EXPECT_EQ(tail(KWMatrix::identityMatrixWithSize(2)->description()), "[ 1.0000, 0.0000, ][ 0.0000, 1.0000, ]");
    // 0.3f widened to double is slightly above 0.3; four decimals hide the difference.
    auto one = KWMatrix::matrixWithRows(1, 1, double(0.3f));
    std::string text = one->description();
    EXPECT_EQ(text.rfind("<KWMatrix: 0x", 0), 0u) << text;
    EXPECT_EQ(tail(text), "[ 0.3000, ]");
}

TEST(KWMatrix, CopiesOutToPlainArrays) {
    auto m = fromRows({{1, 0.1}, {-2, 3}});
    double** d = nullptr;
    float** f = nullptr;
    // The copy calls receive no size, so the caller must allocate at least as many rows and
    // columns as the content has.
    allocate_mem(&d, 2, 2);
    allocate_memF(&f, 2, 2);
    ASSERT_TRUE(d && f);
    EXPECT_EQ(m->copyToArray(d), 0);
    EXPECT_EQ(m->copyToArrayF(f), 0);
    EXPECT_EQ(d[0][1], 0.1);
    EXPECT_EQ(f[0][1], 0.1f);
    EXPECT_EQ(d[1][0], -2.0);
    deallocate_mem(d, 2);
    deallocate_memF(f, 2);
}

TEST(KWMatrix, UpmixTablesHoldWidenedSinglePrecisionValues) {
    auto up = KWMatrix::stereoUpmixMatrix();
    ASSERT_EQ(up->rows(), 8u);
    ASSERT_EQ(up->columns(), 2u);
    // These are the exact doubles that 0.3f and 0.1f widen to. Writing the table with double
    // literals would change the gains in the last digits and fail the comparison.
    const double expected[8][2] = {
        {1, 0},
        {0, 1},
        {0.5, 0.5},
        {0.30000001192092896, 0.30000001192092896},
        {0.10000000149011612, -0.10000000149011612},
        {-0.10000000149011612, 0.10000000149011612},
        {0.10000000149011612, -0.10000000149011612},
        {-0.10000000149011612, 0.10000000149011612},
    };
    for (uint64_t i = 0; i < 8; ++i)
        for (uint64_t j = 0; j < 2; ++j) EXPECT_EQ(up->valueAtRow(i, j), expected[i][j]) << i << "," << j;
    EXPECT_NE(up->valueAtRow(3, 0), 0.3);
    EXPECT_TRUE(KWMatrix::stereoToDoubleMonoMatrix()->isEquelToMatrix(KWMatrix::matrixWithRows(2, 2, 0.5)));
}

TEST(KWMatrix, TheUpmixTableAskedForFromTwoThreadsAtOnceIsOneObject) {
    // Each thread writes its own slot and both are joined before the reads, so the test itself
    // needs no lock.
    const KWMatrix* seen[2] = {};
    std::thread a([&] { seen[0] = KWMatrix::stereoUpmixMatrix().get(); });
    std::thread b([&] { seen[1] = KWMatrix::stereoUpmixMatrix().get(); });
    a.join();
    b.join();
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(seen[0], KWMatrix::stereoUpmixMatrix().get());
}

// Faults of the plain-property design, each mended.
TEST(KWMatrix, FieldsThatDisagreeWithTheContentStayInsideIt) {
    auto m = numbered(2, 2);
    // Only the fields change; the content remains 2 × 2, and each result below follows the
    // content.
    m->setRows(50);
    m->setColumns(50);
    EXPECT_EQ(m->valueAtRow(40, 40), 0.0);
    m->setValue(1, 40, 40);  // ignored, not written past the content
    EXPECT_EQ(m->transposeMatrix()->rows(), 2u);
    EXPECT_EQ(m->matrixWithRows(3, 3)->valueAtRow(1, 1), 11.0);
    // Column 30 lies inside the claimed 50 but outside the real 2, so nothing is removed.
    EXPECT_EQ(m->matrixByRemovingColumn(30).get(), m.get());
    EXPECT_NE(m->multipliedMatrixWithMatrix(numbered(2, 1)), nullptr);
    double** out = nullptr;
    allocate_mem(&out, 2, 2);
    EXPECT_EQ(m->copyToArray(out), 0);  // writes the 2 × 2 it has, not 50 × 50
    deallocate_mem(out, 2);
    EXPECT_NE(m->description().find("[ 10.0000, 11.0000, ]"), std::string::npos);

    auto ragged = KWMatrix::zeroMatrixWithRows(0, 0);
    ragged->setRows(2);
    ragged->setColumns(3);
    // The second row has one cell where the fields claim three. Reading its missing cell gives
    // zero, and the transpose keeps just column 0.
    ragged->setContentArray({{1, 2, 3}, {4}});
    EXPECT_EQ(ragged->valueAtRow(1, 2), 0.0);
    EXPECT_EQ(ragged->transposeMatrix()->rows(), 1u);  // only the column every row has
}

TEST(KWMatrix, AllocationWithNegativeSizes) {
    // Starts at a bogus address that allocate_mem must overwrite, since the deallocation below is
    // handed whatever d holds.
    double** d = reinterpret_cast<double**>(0x1);
    allocate_mem(&d, -3, -1);
    EXPECT_NE(d, nullptr);  // the empty pointer array
    deallocate_mem(d, -3);
    float** f = nullptr;
    allocate_memF(&f, 2, -5);
    ASSERT_NE(f, nullptr);
    deallocate_memF(f, 2);
    // A null array must be accepted even with a positive row count, without touching any row.
    deallocate_mem(nullptr, 4);
}
