// Gate matrices to and from NumPy. The NumPy C API is imported on first use so
// that importing our module does not import NumPy.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#define PY_ARRAY_UNIQUE_SYMBOL vk_numpy_api
#include <numpy/arrayobject.h>

#include <algorithm>
#include <cstring>

#include "core/abort.h"
#include "python/values.h"

namespace vk::py {
namespace {

void ensure_numpy() {
  if (PyArray_API == nullptr && _import_array() < 0) throw bind::PyErrSet();
}

double read_double(const char* p, bool swapped) {
  char bytes[sizeof(double)];
  std::memcpy(bytes, p, sizeof bytes);
  if (swapped) std::reverse(bytes, bytes + sizeof bytes);
  double v;
  std::memcpy(&v, bytes, sizeof v);
  return v;
}

}  // namespace

vk::DenseMatrix matrix_from_numpy(PyObject* o) {
  ensure_numpy();
  if (!PyArray_Check(o)) bind::cannot_convert(o, "PyArray<Complex<f64>, Dim<[usize; 2]>>");
  auto* a = reinterpret_cast<PyArrayObject*>(o);
  if (PyArray_NDIM(a) != 2 || PyArray_TYPE(a) != NPY_CDOUBLE) {
    bind::type_error(
        "'ndarray' object cannot be converted to 'PyArray<Complex<f64>, Dim<[usize; 2]>>' "
        "(a two-dimensional complex128 array is required)");
  }
  const npy_intp rows = PyArray_DIM(a, 0), cols = PyArray_DIM(a, 1);
  const npy_intp rs = PyArray_STRIDE(a, 0), cs = PyArray_STRIDE(a, 1);
  if ((rs < 0 && rows > 1) || (cs < 0 && cols > 1)) {
    vk::abort_with("The matrix array has a negative stride and cannot be read as a matrix");
  }
  // complex128 in either byte order ("<c16" or ">c16"); a non-native one is
  // turned around while reading, so the entries are always the array's values.
  const bool swapped = PyArray_ISBYTESWAPPED(a);
  vk::DenseMatrix m;
  m.rows = static_cast<std::size_t>(rows);
  m.cols = static_cast<std::size_t>(cols);
  m.data.resize(m.rows * m.cols);
  const char* base = static_cast<const char*>(PyArray_DATA(a));
  for (npy_intp c = 0; c < cols; ++c) {
    for (npy_intp r = 0; r < rows; ++r) {
      const char* p = base + r * rs + c * cs;
      const double re = read_double(p, swapped), im = read_double(p + sizeof(double), swapped);
      m.at(static_cast<std::size_t>(r), static_cast<std::size_t>(c)) = {re, im};
    }
  }
  return m;
}

PyObject* matrix_to_numpy(const vk::DenseMatrix& m) {
  ensure_numpy();
  npy_intp dims[2] = {static_cast<npy_intp>(m.rows), static_cast<npy_intp>(m.cols)};
  // Fortran order: the column-major storage is copied as it is.
  PyObject* arr =
      PyArray_New(&PyArray_Type, 2, dims, NPY_CDOUBLE, nullptr, nullptr, 0, NPY_ARRAY_F_CONTIGUOUS, nullptr);
  if (arr == nullptr) throw bind::PyErrSet();
  if (!m.data.empty()) {
    std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr)), m.data.data(), m.data.size() * sizeof(m.data[0]));
  }
  return arr;
}

}  // namespace vk::py
