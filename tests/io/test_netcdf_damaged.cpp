// A NetCDF file handed to a resumed run that claims sizes and shapes other
// than the run's is refused before anything is read or allocated from it:
// a time dimension of billions of steps, a variable of another shape; and
// one that makes the HDF5 library fail, or never finish, is refused without
// a crash or a hang.
#include <gtest/gtest.h>

#include <netcdf.h>
#include <filesystem>

#include "tests/util.h"

using testutil::binary;
using testutil::example;
using testutil::run_cmd;

namespace {

namespace fs = std::filesystem;

void nc_ok(int status, const char* what) { ASSERT_EQ(status, NC_NOERR) << what << ": " << nc_strerror(status); }

}  // namespace

TEST(NetcdfDamaged, SizesAndShapesOtherThanTheRunsAreRefusedBeforeReading) {
  const testutil::PrivateDir dir("plasmosim_ncbad_");
  const std::string args = " --headless --quiet --set Npas=20 --fields-every 5 --checkpoint " + dir.path + "run.ckpt";
  const std::string good = dir.path + "good.nc";
  const auto r0 =
      run_cmd(binary() + args + " --checkpoint-every 10 --stop-after 10 --netcdf " + good + " " + example("small.par"));
  ASSERT_EQ(r0.status, 0) << r0.out;

  struct Case {
    const char* name;
    void (*damage)(int nc);
    const char* message;
  };
  const Case cases[] = {
      {"a time dimension of 2^33 steps",
       [](int nc) {
         int v = -1;
         nc_ok(nc_inq_varid(nc, "Npt", &v), "Npt");
         const size_t at[1] = {size_t{1} << 33}, one[1] = {1};
         const int x = 7;
         nc_ok(nc_put_vara_int(nc, v, at, one, &x), "a record far out");
       },
       "its time dimension holds 8589934593 steps"},
      {"a step variable of two dimensions",
       [](int nc) {
         nc_ok(nc_redef(nc), "redef");
         int s = -1;
         nc_ok(nc_inq_varid(nc, "step", &s), "step");
         nc_ok(nc_rename_var(nc, s, "step_before"), "rename");
         int time = -1, wide = -1, v = -1;
         nc_ok(nc_inq_dimid(nc, "time", &time), "time");
         nc_ok(nc_def_dim(nc, "wide", 100000, &wide), "wide");
         const int dims[2] = {time, wide};
         nc_ok(nc_def_var(nc, "step", NC_INT, 2, dims, &v), "step");
         nc_ok(nc_enddef(nc), "enddef");
       },
       "its step is not of this run's shape"},
      {"a field of another lattice",
       [](int nc) {
         nc_ok(nc_redef(nc), "redef");
         int g = -1;
         nc_ok(nc_inq_varid(nc, "glucose", &g), "glucose");
         nc_ok(nc_rename_var(nc, g, "glucose_before"), "rename");
         int time = -1, y = -1, v = -1;
         nc_ok(nc_inq_dimid(nc, "time", &time), "time");
         nc_ok(nc_inq_dimid(nc, "y", &y), "y");
         const int dims[2] = {time, y};
         nc_ok(nc_def_var(nc, "glucose", NC_DOUBLE, 2, dims, &v), "glucose");
         nc_ok(nc_enddef(nc), "enddef");
       },
       "its glucose is not of this run's shape"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string nc = dir.path + "bad.nc";
    fs::remove(nc);
    fs::remove(nc + ".part");
    fs::copy_file(good, nc);
    int id = -1;
    nc_ok(nc_open(nc.c_str(), NC_WRITE, &id), "open");
    c.damage(id);
    nc_ok(nc_close(id), "close");
    const auto r =
        run_cmd(binary() + args + " --resume " + dir.path + "run.ckpt --netcdf " + nc + " " + example("small.par"));
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find(nc + ": cannot be continued: " + c.message), std::string::npos) << r.out;
  }
  // A part file whose damage makes the HDF5 library fail as it opens it
  // (found by fuzz_netcdf_resume: it freed a pointer it had not allocated)
  // is refused, the library's failure kept to a child process.
  const std::string part = dir.path + "crashing.nc";
  fs::copy_file(std::string(PLASMOSIM_SOURCE_DIR) + "/tests/fixtures/netcdf/damaged-part.nc", part + ".part");
  const auto rc =
      run_cmd(binary() + args + " --resume " + dir.path + "run.ckpt --netcdf " + part + " " + example("small.par"));
  EXPECT_EQ(rc.status, 2) << rc.out;
  EXPECT_NE(rc.out.find(part + ".part: cannot be continued"), std::string::npos) << rc.out;
  EXPECT_FALSE(fs::exists(part));
  // One whose damage sends the library round for ever (found by
  // fuzz_netcdf_resume: the run waited for ever) is refused once the reading
  // child has used its processor time.
  const std::string looping = dir.path + "looping.nc";
  fs::copy_file(std::string(PLASMOSIM_SOURCE_DIR) + "/tests/fixtures/netcdf/looping-part.nc", looping + ".part");
  const auto rl =
      run_cmd(binary() + args + " --resume " + dir.path + "run.ckpt --netcdf " + looping + " " + example("small.par"));
  EXPECT_EQ(rl.status, 2) << rl.out;
  EXPECT_NE(
      rl.out.find(looping + ".part: cannot be continued: it is damaged: the HDF5 library does not finish reading it"),
      std::string::npos)
      << rl.out;

  // The undamaged file continues.
  const auto r =
      run_cmd(binary() + args + " --resume " + dir.path + "run.ckpt --netcdf " + good + " " + example("small.par"));
  EXPECT_EQ(r.status, 0) << r.out;
}
