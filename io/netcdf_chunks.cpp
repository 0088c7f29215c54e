// The lattice counts' chunks, deflated here and written to the HDF5 datasets
// as they are.
#include <hdf5.h>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "io/deflate.h"
#include "io/netcdf.h"
#include "io/netcdf_detail.h"
#include "model/errors.h"

namespace plasmosim {

using namespace netcdf_detail;

namespace {

// `err` is the errno value the caller saved. The callers that pass it set errno to 0 before the
// HDF5 call, so that a reason left by an earlier call is not reported; 0 leaves the bracket out.
[[noreturn]] void fail_hdf5(const std::string& file, const char* what, int err) {
  std::string m = file + ": cannot " + what + ": the HDF5 library failed";
  if (err != 0) m += std::string(" (") + std::strerror(err) + ")";
  throw OutputError(m);
}

}  // namespace

// Searches the datasets the HDF5 library has open in this process for the one whose path and file
// name both match, then checks its storage. The id returned is the one already open under the
// NetCDF file, so callers do not close it and must drop it before nc_close, as on_end does.
int64_t netcdf_detail::deflated_planes(const std::string& file, const std::string& name, hsize_t N) {
  static_assert(sizeof(hid_t) == sizeof(int64_t));
  const ssize_t n = H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_DATASET);
  if (n <= 0) return -1;
  std::vector<hid_t> ids(static_cast<size_t>(n));
  const ssize_t got = H5Fget_obj_ids(H5F_OBJ_ALL, H5F_OBJ_DATASET, static_cast<size_t>(n), ids.data());
  auto name_of = [](auto get, hid_t id) {
    // The first call only asks for the length, the second fills the buffer, which has one more
    // byte for the closing null. A failure gives an empty name, which matches no dataset.
    const ssize_t len = get(id, nullptr, 0);
    if (len <= 0) return std::string();
    std::string out(static_cast<size_t>(len) + 1, '\0');
    if (get(id, out.data(), out.size()) != len) return std::string();
    out.resize(static_cast<size_t>(len));
    return out;
  };
  for (ssize_t k = 0; k < got; ++k) {
    const hid_t d = ids[static_cast<size_t>(k)];
    if (name_of(H5Iget_name, d) != "/" + name) continue;
    const hid_t fid = H5Iget_file_id(d);
    if (fid < 0) continue;
    const std::string f = name_of(H5Fget_name, fid);
    H5Fclose(fid);
    if (f != file) continue;
    const hid_t plist = H5Dget_create_plist(d);
    if (plist < 0) return -1;
    hsize_t chunk[4] = {};
    unsigned flags = 0, cd[4] = {};
    size_t ncd = 4;
    // Deflate has to be the only filter: put_planes stores bytes that went through deflate alone,
    // and a reader would also undo a shuffle that never took place.
    const bool planes = H5Pget_layout(plist) == H5D_CHUNKED && H5Pget_chunk(plist, 4, chunk) == 4 && chunk[0] == 1 &&
                        chunk[1] == 1 && chunk[2] == N && chunk[3] == N && H5Pget_nfilters(plist) == 1 &&
                        H5Pget_filter2(plist, 0, &flags, &ncd, cd, 0, nullptr, nullptr) == H5Z_FILTER_DEFLATE;
    H5Pclose(plist);
    return planes ? d : -1;
  }
  return -1;
}

void NetcdfWriter::put_planes(int64_t dataset, size_t record, const void* data, size_t planes, size_t size,
                              const int32_t* at, size_t count) {
  const std::string& f = work_;
  const hsize_t N = static_cast<hsize_t>(ngrid_);
  const size_t n = static_cast<size_t>(N * N);
  const size_t bytes = n * size;
  const hid_t d = dataset;
  hsize_t dims[4] = {};
  const hid_t space = H5Dget_space(d);
  if (space < 0) fail_hdf5(f, "write the lattice fields", 0);
  const int nd = H5Sget_simple_extent_dims(space, dims, nullptr);
  H5Sclose(space);
  if (nd != 4) fail_hdf5(f, "write the lattice fields", 0);
  // Writing a chunk directly does not lengthen the dataset, so `time` is extended first. Steps
  // without a snapshot are skipped over: after record 0, a snapshot at record 20 takes the length
  // from 1 to 21.
  if (dims[0] < record + 1) {
    dims[0] = record + 1;
    errno = 0;
    if (H5Dset_extent(d, dims) < 0) fail_hdf5(f, "write the lattice fields", errno);
  }
  const int32_t* const end = at + count;
  for (size_t c = 0; c < planes; ++c) {
    const unsigned char* plane = static_cast<const unsigned char*>(data) + c * bytes;
    bool coded = false;
    if (at != nullptr) {
      // Only the listed values of this plane can be other than 0.
      const int64_t base = static_cast<int64_t>(c * n);
      // `at` moves on through the ascending list from plane to plane. With n = 100 and indices 5,
      // 130, 260, plane 0 takes 5, plane 1 (base 100) takes 130 and plane 2 takes 260.
      const int32_t* last = at;
      while (last != end && *last < base + static_cast<int64_t>(n)) ++last;
      coded = deflate_sparse_at(plane, bytes, size, at, static_cast<size_t>(last - at), base, chunk_);
      at = last;
    }
    if (!coded && !deflate_chunk(plane, bytes, r_.fields_deflate, chunk_))
      throw OutputError(f + ": cannot write the lattice fields: deflate failed");
    const hsize_t offset[4] = {record, c, 0, 0};
    errno = 0;
    // The filter mask 0 marks the chunk as having passed every filter, so readers inflate it as
    // usual.
    if (H5Dwrite_chunk(d, H5P_DEFAULT, 0, offset, chunk_.size(), chunk_.data()) < 0)
      fail_hdf5(f, "write the lattice fields", errno);
  }
}

}  // namespace plasmosim
