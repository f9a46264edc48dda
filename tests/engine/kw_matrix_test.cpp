#include "engine/KWMatrix.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <thread>

namespace {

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

std::vector<double> column(const KWMatrixConstRef& m, uint64_t c) {
    std::vector<double> values;
    for (uint64_t i = 0; i < m->rows(); ++i) values.push_back(m->valueAtRow(i, c));
    return values;
}

std::string tail(const std::string& text) { return text.substr(text.find('>') + 1); }

}  // namespace

TEST(KWMatrix, EdgeCases) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        std::function<void()> check;
    };
    const Case cases[] = {
        {"3 rows and 0 columns give the empty matrix",
         [] {
             auto m = KWMatrix::matrixWithRows(3, 0, 1.0);
             EXPECT_EQ(m->rows(), 0u);
             EXPECT_EQ(m->columns(), 0u);
             EXPECT_TRUE(m->contentArray().empty());
             EXPECT_EQ(KWMatrix::identityMatrixWithSize(0)->rows(), 0u);
         }},
        {"reading the empty matrix gives 0; writing at row == rows changes nothing",
         [] {
             EXPECT_EQ(KWMatrix::zeroMatrixWithRows(0, 0)->valueAtRow(0, 0), 0.0);
             auto m = KWMatrix::matrixWithRows(2, 2, 1.0);
             m->setValue(9, 2, 0);
             m->setValue(9, 0, 2);
             EXPECT_TRUE(m->isEquelToMatrix(KWMatrix::matrixWithRows(2, 2, 1.0)));
         }},
        {"product shapes",
         [] {
             auto a = numbered(2, 3);
             EXPECT_EQ(a->multipliedMatrixWithMatrix(numbered(2, 3)), nullptr);
             EXPECT_EQ(a->multipliedMatrixWithMatrix(nullptr), nullptr);
             auto p = a->multipliedMatrixWithMatrix(numbered(3, 4));
             ASSERT_TRUE(p);
             EXPECT_EQ(p->rows(), 2u);
             EXPECT_EQ(p->columns(), 4u);
             // row 1 = (10, 11, 12); column 3 = (3, 13, 23): 30 + 143 + 276
             EXPECT_EQ(p->valueAtRow(1, 3), 449.0);
         }},
        {"transpose",
         [] {
             auto t = numbered(2, 3)->transposeMatrix();
             EXPECT_EQ(t->rows(), 3u);
             EXPECT_EQ(t->columns(), 2u);
             EXPECT_EQ(t->valueAtRow(2, 1), 12.0);
         }},
        {"resize 2 × 2 to 4 × 3 and to 1 × 1",
         [] {
             auto m = fromRows({{1, 2}, {3, 4}});
             EXPECT_TRUE(
                 m->matrixWithRows(4, 3)->isEquelToMatrix(fromRows({{1, 2, 0}, {3, 4, 0}, {0, 0, 0}, {0, 0, 0}})));
             EXPECT_TRUE(m->matrixWithRows(1, 1)->isEquelToMatrix(fromRows({{1}})));
             EXPECT_EQ(m->matrixWithRows(0, 5)->rows(), 0u);
         }},
        {"removing a column that is not there returns the very same object",
         [] {
             auto m = numbered(2, 4);
             EXPECT_EQ(m->matrixByRemovingColumn(5).get(), m.get());
             EXPECT_EQ(m->matrixByRemovingColumn(4).get(), m.get());
             auto empty = KWMatrix::zeroMatrixWithRows(0, 0);
             EXPECT_EQ(empty->matrixByRemovingColumn(0).get(), empty.get());
         }},
        {"removing a column keeps the order of the others",
         [] {
             auto r = numbered(2, 4)->matrixByRemovingColumn(1);
             EXPECT_EQ(r->columns(), 3u);
             EXPECT_EQ(column(r, 0), (std::vector<double>{0, 10}));
             EXPECT_EQ(column(r, 1), (std::vector<double>{2, 12}));
             EXPECT_EQ(column(r, 2), (std::vector<double>{3, 13}));
         }},
        {"removing the only column gives the empty matrix",
         [] {
             auto r = numbered(3, 1)->matrixByRemovingColumn(0);
             EXPECT_EQ(r->rows(), 0u);
             EXPECT_EQ(r->columns(), 0u);
         }},
        {"removing 7, 2, 6, 3 from 8 × 8 keeps columns 0, 1, 4, 5",
         [] {
             auto m = numbered(8, 8);
             for (const auto& list : {std::vector<uint64_t>{7, 2, 6, 3}, std::vector<uint64_t>{2, 3, 6, 7}}) {
                 auto r = m->matrixByRemovingColumns(list);
                 EXPECT_EQ(r->rows(), 8u);
                 ASSERT_EQ(r->columns(), 4u);
                 const uint64_t kept[] = {0, 1, 4, 5};
                 for (uint64_t c = 0; c < 4; ++c) EXPECT_EQ(column(r, c), column(m, kept[c]));
             }
         }},
        {"indexes beyond the matrix are ignored; an empty list returns the receiver",
         [] {
             auto m = numbered(2, 4);
             auto r = m->matrixByRemovingColumns({3, 9});
             EXPECT_EQ(r->columns(), 3u);
             EXPECT_EQ(column(r, 2), column(m, 2));
             EXPECT_EQ(m->matrixByRemovingColumns({}).get(), m.get());
             EXPECT_EQ(m->matrixByRemovingColumns({4, 100}).get(), m.get());
         }},
        {"NaN: unequal to a copy, equal to itself",
         [nan] {
             auto m = fromRows({{1, nan}});
             EXPECT_FALSE(m->isEquelToMatrix(fromRows({{1, nan}})));
             EXPECT_TRUE(m->isEquelToMatrix(m));
             EXPECT_FALSE(m->isEquelToMatrix(nullptr));
             EXPECT_FALSE(m->isEquelToMatrix(m->transposeMatrix()));
             EXPECT_TRUE(KWMatrix::zeroMatrixWithRows(0, 0)->isEquelToMatrix(KWMatrix::identityMatrixWithSize(0)));
         }},
        {"description",
         [] {
             EXPECT_EQ(tail(KWMatrix::identityMatrixWithSize(2)->description()),
                       "[ 1.0000, 0.0000, ][ 0.0000, 1.0000, ]");
             auto one = KWMatrix::matrixWithRows(1, 1, double(0.3f));
             std::string text = one->description();
             EXPECT_EQ(text.rfind("<KWMatrix: 0x", 0), 0u) << text;
             EXPECT_EQ(tail(text), "[ 0.3000, ]");
         }},
        {"copy out to plain arrays",
         [] {
             auto m = fromRows({{1, 0.1}, {-2, 3}});
             double** d = nullptr;
             float** f = nullptr;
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
         }},
        {"upmix tables hold widened single-precision values",
         [] {
             auto up = KWMatrix::stereoUpmixMatrix();
             ASSERT_EQ(up->rows(), 8u);
             ASSERT_EQ(up->columns(), 2u);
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
         }},
        {"the upmix table asked for from two threads at once is one object",
         [] {
             const KWMatrix* seen[2] = {};
             std::thread a([&] { seen[0] = KWMatrix::stereoUpmixMatrix().get(); });
             std::thread b([&] { seen[1] = KWMatrix::stereoUpmixMatrix().get(); });
             a.join();
             b.join();
             EXPECT_EQ(seen[0], seen[1]);
             EXPECT_EQ(seen[0], KWMatrix::stereoUpmixMatrix().get());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.check();
    }
}

// Faults of the plain-property design, each mended.
TEST(KWMatrix, FieldsThatDisagreeWithTheContentStayInsideIt) {
    auto m = numbered(2, 2);
    m->setRows(50);
    m->setColumns(50);
    EXPECT_EQ(m->valueAtRow(40, 40), 0.0);
    m->setValue(1, 40, 40);  // ignored, not written past the content
    EXPECT_EQ(m->transposeMatrix()->rows(), 2u);
    EXPECT_EQ(m->matrixWithRows(3, 3)->valueAtRow(1, 1), 11.0);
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
    ragged->setContentArray({{1, 2, 3}, {4}});
    EXPECT_EQ(ragged->valueAtRow(1, 2), 0.0);
    EXPECT_EQ(ragged->transposeMatrix()->rows(), 1u);  // only the column every row has
}

TEST(KWMatrix, DuplicateAndHugeColumnIndexes) {
    auto m = numbered(2, 4);
    // A duplicate counts once: columns 0, 2, 3 stay (the positional rule would have dropped 2).
    auto r = m->matrixByRemovingColumns({1, 1});
    ASSERT_EQ(r->columns(), 3u);
    EXPECT_EQ(column(r, 1), column(m, 2));
    // 2^32 + 1 is not column 1.
    EXPECT_EQ(m->matrixByRemovingColumns({(1ull << 32) + 1}).get(), m.get());
    auto mixed = m->matrixByRemovingColumns({(1ull << 32) + 1, 0});
    ASSERT_EQ(mixed->columns(), 3u);
    EXPECT_EQ(column(mixed, 0), column(m, 1));
}

TEST(KWMatrix, AllocationWithNegativeSizes) {
    double** d = reinterpret_cast<double**>(0x1);
    allocate_mem(&d, -3, -1);
    EXPECT_NE(d, nullptr);  // the empty pointer array
    deallocate_mem(d, -3);
    float** f = nullptr;
    allocate_memF(&f, 2, -5);
    ASSERT_NE(f, nullptr);
    deallocate_memF(f, 2);
    deallocate_mem(nullptr, 4);
}
