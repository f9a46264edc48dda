// A small dense matrix of doubles: the channel matrices the engine hands to the mixer (rows the
// output channels, columns the source's channels) and the arithmetic that builds them.
// Matrices are values: every operation returns a new matrix, except that the column removals
// return the receiver itself when they remove nothing.
#pragma once

#include "platform/foundation/object.h"

#include <cstdint>
#include <vector>

class KWMatrix;
using KWMatrixRef = std::shared_ptr<KWMatrix>;
using KWMatrixConstRef = std::shared_ptr<const KWMatrix>;

class KWMatrix final : public kw::Object {
public:
    using Content = std::vector<std::vector<double>>;

    // rows × columns of `initialNumber`; 0 rows or 0 columns give the empty (0 × 0) matrix.
    static KWMatrixRef initWithRows(uint64_t rows, uint64_t columns, double initialNumber);
    static KWMatrixRef matrixWithRows(uint64_t rows, uint64_t columns, double initialNumber);
    static KWMatrixRef initZeroMatrixWithRows(uint64_t rows, uint64_t columns);
    static KWMatrixRef zeroMatrixWithRows(uint64_t rows, uint64_t columns);
    static KWMatrixRef initIdentityMatrixWithSize(uint64_t size);
    static KWMatrixRef identityMatrixWithSize(uint64_t size);

    // Plain properties: the setters only store. Every operation works on the part of the
    // content that both the fields and the content cover, so fields that disagree with the
    // content never lead outside it.
    uint64_t rows() const { return rows_; }
    void setRows(uint64_t rows) { rows_ = rows; }
    uint64_t columns() const { return columns_; }
    void setColumns(uint64_t columns) { columns_ = columns; }
    const Content& contentArray() const { return content_; }
    void setContentArray(Content content) { content_ = std::move(content); }

    // Outside the matrix: nothing is written, and 0 is read.
    void setValue(double value, uint64_t row, uint64_t column);
    double valueAtRow(uint64_t row, uint64_t column) const;

    // receiver × other; null when the receiver's columns differ from the other's rows.
    KWMatrixRef multipliedMatrixWithMatrix(const KWMatrixConstRef& other) const;
    KWMatrixRef transposeMatrix() const;
    // A resized copy: the top-left block kept, the rest 0.
    KWMatrixRef matrixWithRows(uint64_t rows, uint64_t columns) const;
    // Without column `index`; the receiver itself when the index is not a column.
    KWMatrixConstRef matrixByRemovingColumn(uint64_t index) const;
    // Without every listed column (duplicates count once, indexes beyond the matrix are
    // ignored); the receiver itself when nothing is removed.
    KWMatrixConstRef matrixByRemovingColumns(const std::vector<uint64_t>& indexes) const;

    // The same object, or the same size with every element equal (a NaN element is never equal).
    bool isEquelToMatrix(const KWMatrixConstRef& other) const;
    // The base description, then "[ %1.4f, ... ]" per row with nothing between rows.
    std::string description() const override;
    std::string className() const override { return "KWMatrix"; }

    // Write element (i, j) to array[i][j] (as float for the F form); always 0.
    int32_t copyToArray(double** array) const;
    int32_t copyToArrayF(float** array) const;

    // The category `upmix`: shared tables, made once, never changed.
    static KWMatrixConstRef stereoUpmixMatrix();         // 8 × 2
    static KWMatrixConstRef stereoToDoubleMonoMatrix();  // 2 × 2 of 0.5

    KWMatrix() = default;

private:
    uint64_t usedRows() const;
    uint64_t usedColumns() const;
    KWMatrixConstRef selfRef() const;

    uint64_t rows_ = 0;
    uint64_t columns_ = 0;
    Content content_;
};

// Plain arrays of rows for the host. Negative sizes count as 0; when an allocation fails
// everything is freed again and *array is set to null.
extern "C" {
void allocate_mem(double*** array, int32_t rows, int32_t columns);
void deallocate_mem(double** array, int32_t rows);
void allocate_memF(float*** array, int32_t rows, int32_t columns);
void deallocate_memF(float** array, int32_t rows);
}
