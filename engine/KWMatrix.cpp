/*
 * Builds, combines and compares matrices whose size fields and content can be set apart from each
 * other. Matrices made here come from initWithRows, which makes fields and content agree, so
 * results are indexed by their own fields, while the operands' elements are read only within
 * usedRows and usedColumns. Those two are worked out afresh at each call, so nothing needs
 * refreshing after a setter. The C functions at the end allocate and free arrays of row pointers,
 * the layout copyToArray writes.
 */
#include "engine/KWMatrix.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

KWMatrixRef KWMatrix::initWithRows(uint64_t rows, uint64_t columns, double initialNumber) {
    auto matrix = std::make_shared<KWMatrix>();
    if (rows == 0 || columns == 0) return matrix;  // never n × 0
    matrix->rows_ = rows;
    matrix->columns_ = columns;
    matrix->content_.assign(rows, std::vector<double>(columns, initialNumber));
    return matrix;
}

KWMatrixRef KWMatrix::matrixWithRows(uint64_t rows, uint64_t columns, double initialNumber) {
    return initWithRows(rows, columns, initialNumber);
}

KWMatrixRef KWMatrix::initZeroMatrixWithRows(uint64_t rows, uint64_t columns) {
    return initWithRows(rows, columns, 0.0);
}

KWMatrixRef KWMatrix::zeroMatrixWithRows(uint64_t rows, uint64_t columns) { return initWithRows(rows, columns, 0.0); }

KWMatrixRef KWMatrix::initIdentityMatrixWithSize(uint64_t size) {
    auto matrix = initWithRows(size, size, 0.0);
    for (uint64_t i = 0; i < size; ++i) matrix->content_[i][i] = 1.0;
    return matrix;
}

KWMatrixRef KWMatrix::identityMatrixWithSize(uint64_t size) { return initIdentityMatrixWithSize(size); }

// setRows and setContentArray do not check each other, so the smaller count is the one that can be
// indexed: rows_ 4 with 3 stored rows gives 3.
uint64_t KWMatrix::usedRows() const { return std::min<uint64_t>(rows_, content_.size()); }

// The shortest used row decides, which cuts uneven content to a rectangle: columns_ 3 with rows of
// 3 and 2 elements gives 2.
uint64_t KWMatrix::usedColumns() const {
    uint64_t columns = usedRows() == 0 ? 0 : columns_;
    for (uint64_t i = 0; i < usedRows(); ++i) columns = std::min<uint64_t>(columns, content_[i].size());
    return columns;
}

KWMatrixConstRef KWMatrix::selfRef() const { return self<KWMatrix>(); }

void KWMatrix::setValue(double value, uint64_t row, uint64_t column) {
    if (row < usedRows() && column < usedColumns()) content_[row][column] = value;
}

double KWMatrix::valueAtRow(uint64_t row, uint64_t column) const {
    if (row < usedRows() && column < usedColumns()) return content_[row][column];
    return 0.0;
}

KWMatrixRef KWMatrix::multipliedMatrixWithMatrix(const KWMatrixConstRef& other) const {
    if (!other) return nullptr;
    // The inner dimension both operands must share; two empty matrices agree on 0 and give an
    // empty product, not null.
    uint64_t n = usedColumns();
    if (n != other->usedRows()) return nullptr;
    auto result = initWithRows(usedRows(), other->usedColumns(), 0.0);
    for (uint64_t i = 0; i < result->rows_; ++i)
        for (uint64_t j = 0; j < result->columns_; ++j) {
            double sum = 0.0;
            for (uint64_t k = 0; k < n; ++k) sum += content_[i][k] * other->content_[k][j];
            result->content_[i][j] = sum;
        }
    return result;
}

KWMatrixRef KWMatrix::transposeMatrix() const {
    auto result = initWithRows(usedColumns(), usedRows(), 0.0);
    for (uint64_t i = 0; i < result->rows_; ++i)
        for (uint64_t j = 0; j < result->columns_; ++j) result->content_[i][j] = content_[j][i];
    return result;
}

KWMatrixRef KWMatrix::matrixWithRows(uint64_t rows, uint64_t columns) const {
    auto result = initWithRows(rows, columns, 0.0);
    // The result's own fields are used, not the arguments, because 5 × 0 has become 0 × 0. A 2 × 2
    // receiver resized to 3 × 1 keeps two rows of one column.
    uint64_t keepRows = std::min(result->rows_, usedRows()), keepColumns = std::min(result->columns_, usedColumns());
    for (uint64_t i = 0; i < keepRows; ++i)
        for (uint64_t j = 0; j < keepColumns; ++j) result->content_[i][j] = content_[i][j];
    return result;
}

KWMatrixConstRef KWMatrix::matrixByRemovingColumn(uint64_t index) const {
    uint64_t columns = usedColumns();
    if (index >= columns) return selfRef();
    // This cannot wrap below 0, since an index below columns means there is at least one. Removing
    // the only column gives the empty matrix, so the row count goes too.
    auto result = initWithRows(usedRows(), columns - 1, 0.0);
    for (uint64_t c = 0; c < result->columns_; ++c) {
        // Columns right of the gap move one place left: without column 1 of three, results 0 and 1
        // read 0 and 2.
        uint64_t from = c < index ? c : c + 1;
        for (uint64_t r = 0; r < result->rows_; ++r) result->content_[r][c] = content_[r][from];
    }
    return result;
}

KWMatrixConstRef KWMatrix::matrixByRemovingColumns(const std::vector<uint64_t>& indexes) const {
    // Ascending and without duplicates, so that the k-th removal finds its column k places to
    // the left of where it was in the receiver. Compared as the 64-bit values they are.
    std::vector<uint64_t> sorted(indexes);
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    KWMatrixConstRef result = selfRef();
    uint64_t columns = usedColumns();
    // Without columns 1 and 3 of four, first 1 goes, then 3 - 1 = 2 of the remaining three. The
    // unshifted index is compared with the receiver's column count, and the first one beyond it
    // ends the loop.
    for (uint64_t k = 0; k < sorted.size() && sorted[k] < columns; ++k)
        result = result->matrixByRemovingColumn(sorted[k] - k);
    return result;
}

bool KWMatrix::isEquelToMatrix(const KWMatrixConstRef& other) const {
    if (!other) return false;
    // Comes before the elements, so a matrix holding NaN still equals itself.
    if (other.get() == this) return true;
    if (rows_ != other->rows_ || columns_ != other->columns_) return false;
    uint64_t rows = usedRows(), columns = usedColumns();
    if (rows != other->usedRows() || columns != other->usedColumns()) return false;
    for (uint64_t i = 0; i < rows; ++i)
        for (uint64_t j = 0; j < columns; ++j)
            if (!(content_[i][j] == other->content_[i][j])) return false;
    return true;
}

std::string KWMatrix::description() const {
    std::string text = Object::description();
    char element[64];
    for (uint64_t i = 0; i < usedRows(); ++i) {
        text += "[";
        for (uint64_t j = 0; j < usedColumns(); ++j) {
            // snprintf cuts text that does not fit, so a huge value loses digits rather than
            // overrunning the buffer. The row (1, 0.5) prints as [ 1.0000, 0.5000, ].
            std::snprintf(element, sizeof element, " %1.4f,", content_[i][j]);
            text += element;
        }
        text += " ]";
    }
    return text;
}

// The caller must provide at least usedRows row pointers with room for usedColumns elements each.
// A null array is skipped and still returns 0.
int32_t KWMatrix::copyToArray(double** array) const {
    if (array)
        for (uint64_t i = 0; i < usedRows(); ++i)
            for (uint64_t j = 0; j < usedColumns(); ++j) array[i][j] = content_[i][j];
    return 0;
}

int32_t KWMatrix::copyToArrayF(float** array) const {
    if (array)
        for (uint64_t i = 0; i < usedRows(); ++i)
            for (uint64_t j = 0; j < usedColumns(); ++j) array[i][j] = float(content_[i][j]);
    return 0;
}

namespace {

// The tables are single-precision constants; widening them to double is part of their value.
KWMatrixRef tableFromFloats(uint64_t rows, uint64_t columns, const float* values) {
    auto matrix = KWMatrix::initWithRows(rows, columns, 0.0);
    for (uint64_t i = 0; i < rows; ++i)
        for (uint64_t j = 0; j < columns; ++j) matrix->setValue(double(values[i * columns + j]), i, j);
    return matrix;
}

}  // namespace

KWMatrixConstRef KWMatrix::stereoUpmixMatrix() {
    static const KWMatrixConstRef table = [] {
        // Each row weighs the two inputs for one output: the pair (1, 1) gives 1, 1, 1, 0.6 and
        // then four zeros, as the last rows take only the difference.
        static const float values[8 * 2] = {
            1.0f,  0.0f,   //
            0.0f,  1.0f,   //
            0.5f,  0.5f,   //
            0.3f,  0.3f,   //
            0.1f,  -0.1f,  //
            -0.1f, 0.1f,   //
            0.1f,  -0.1f,  //
            -0.1f, 0.1f,
        };
        return tableFromFloats(8, 2, values);
    }();
    return table;
}

KWMatrixConstRef KWMatrix::stereoToDoubleMonoMatrix() {
    static const KWMatrixConstRef table = [] {
        static const float values[2 * 2] = {0.5f, 0.5f, 0.5f, 0.5f};
        return tableFromFloats(2, 2, values);
    }();
    return table;
}

namespace {

template <class T>
void allocateRows(T*** array, int32_t rows, int32_t columns) {
    if (!array) return;
    size_t rowCount = rows > 0 ? size_t(rows) : 0, columnCount = columns > 0 ? size_t(columns) : 0;
    // At least one byte each, so that success never looks like failure.
    T** pointers = static_cast<T**>(std::malloc(std::max<size_t>(rowCount * sizeof(T*), 1)));
    if (!pointers) {
        *array = nullptr;
        return;
    }
    for (size_t i = 0; i < rowCount; ++i) {
        pointers[i] = static_cast<T*>(std::malloc(std::max<size_t>(columnCount * sizeof(T), 1)));
        if (!pointers[i]) {
            // Only the rows before i exist; the later pointers hold whatever malloc left there and
            // must not be freed.
            for (size_t k = 0; k < i; ++k) std::free(pointers[k]);
            std::free(pointers);
            *array = nullptr;
            return;
        }
    }
    *array = pointers;
}

// The row count must be the one given to the allocation: a smaller one leaks rows, a larger one
// frees pointers beyond the array.
template <class T>
void deallocateRows(T** array, int32_t rows) {
    if (!array) return;
    for (int32_t i = 0; i < rows; ++i) std::free(array[i]);
    std::free(array);
}

}  // namespace

extern "C" {

void allocate_mem(double*** array, int32_t rows, int32_t columns) { allocateRows(array, rows, columns); }

void deallocate_mem(double** array, int32_t rows) { deallocateRows(array, rows); }

void allocate_memF(float*** array, int32_t rows, int32_t columns) { allocateRows(array, rows, columns); }

void deallocate_memF(float** array, int32_t rows) { deallocateRows(array, rows); }
}
