// The real program with pictures: PNG frames without a screen, and the
// desktop program on a virtual X server.
#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <regex>
#include <set>

#include "model/errors.h"
#include "pictures/png.h"
#include "tests/util.h"

using namespace testutil;
namespace fs = std::filesystem;

namespace {

std::string fresh_dir(const std::string& name) {
  std::string d = ::testing::TempDir() + name;
  fs::remove_all(d);
  return d;
}

struct Image {
  int w = 0, h = 0;
  std::vector<uint32_t> px;
};

Image load(const std::string& path) {
  Image im;
  EXPECT_TRUE(plasmosim::display::read_png(path, im.w, im.h, im.px)) << path;
  return im;
}

std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

}  // namespace

TEST(DisplayRun, FramesEveryNStepsAndTheLast) {
  const std::string dir = fresh_dir("frames-every/sub");  // parent missing too
  const std::string csv = ::testing::TempDir() + "frames-every.csv";
  auto r = run_cmd(binary() + " --headless --quiet --csv " + csv + " --frames " + dir + " --every 250 " +
                   example("small.par"));
  ASSERT_EQ(r.status, 0) << r.out;
  // Steps 250 and 500, and the last step 600: seven windows and the frame each.
  std::set<std::string> want;
  for (const char* step : {"step000250", "step000500", "step000600"})
    for (const char* w : {"-w07", "-w08", "-w09", "-w22", "-w51", "-w52", "-w55", "-frame"})
      want.insert(std::string(step) + w + ".png");
  EXPECT_EQ(names_in(dir), want);  // no temporary files left behind
  const std::pair<const char*, std::pair<int, int>> sizes[] = {
      {"w07", {161, 161}}, {"w08", {161, 161}}, {"w09", {450, 350}}, {"w22", {300, 80}},
      {"w51", {161, 161}}, {"w52", {161, 161}}, {"w55", {300, 220}}, {"frame", {770, 570}}};
  for (const auto& [w, size] : sizes) {
    const Image im = load(dir + "/step000600-" + w + ".png");
    EXPECT_EQ(im.w, size.first) << w;
    EXPECT_EQ(im.h, size.second) << w;
  }
  // The frame holds each window's picture in place, below its title bar.
  const Image frame = load(dir + "/step000600-frame.png");
  const Image w52 = load(dir + "/step000600-w52.png");
  const int x0 = 75 * 7 + plasmosim::display::kWindowBorder;
  const int y0 = plasmosim::display::kWindowBorder + plasmosim::display::kTitleBar;
  for (int y = 0; y < w52.h; y += 7)
    for (int x = 0; x < w52.w; x += 5)
      ASSERT_EQ(frame.px[static_cast<size_t>(y0 + y) * 770 + x0 + x], w52.px[static_cast<size_t>(y) * w52.w + x]);

  // Pictures change no number of the run, and are the same every time.
  const std::string csv2 = ::testing::TempDir() + "frames-none.csv";
  const std::string dir2 = fresh_dir("frames-last");
  r = run_cmd(binary() + " --headless --quiet --csv " + csv2 + " --frames " + dir2 + " --every 0 " +
              example("small.par"));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(names_in(dir2).size(), 8u);
  r = run_cmd(binary() + " --headless --quiet --csv " + csv2 + " " + example("small.par"));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(slurp(csv), slurp(csv2));
  for (const char* w : {"w07", "w08", "w09", "w22", "w51", "w52", "w55", "frame"})
    EXPECT_EQ(slurp(dir + "/step000600-" + w + ".png"), slurp(dir2 + "/step000600-" + w + ".png")) << w;
}

// A lattice past 4096 pixels keeps one pixel per site in its frames.
TEST(DisplayRun, FramesOfALargeLatticeKeepOnePixelPerSite) {
  const std::string dir = fresh_dir("frames-large");
  const std::string par = write_temp(par_with({{"Ngrid", "4101"}, {"Npas", "1"}, {"Nperm", "1"}}), "frames-large.par");
  const auto r = run_cmd(binary() + " --headless --quiet --frames " + dir + " --every 0 " + par);
  ASSERT_EQ(r.status, 0) << r.out;
  for (const char* w : {"w07", "w08", "w51", "w52"}) {
    const Image im = load(dir + "/step000001-" + w + ".png");
    EXPECT_EQ(im.w, 4161) << w;
    EXPECT_EQ(im.h, 4161) << w;
  }
}

TEST(DisplayRun, FramesDirectoryThatCannotBeMade) {
  const std::string file = ::testing::TempDir() + "frames-blocker";
  { std::ofstream(file) << "x"; }
  for (const std::string& dir : {file, file + "/below"}) {
    const auto r = run_cmd(binary() + " --headless --quiet --frames " + dir + " " + example("small.par"));
    EXPECT_EQ(r.status, 3) << r.out;  // an output that cannot be written
    EXPECT_NE(r.out.find(dir + ": cannot create the directory for the pictures"), std::string::npos) << r.out;
  }
  const auto r =
      run_cmd(binary() + " --headless --frames " + ::testing::TempDir() + "x --every -3 " + example("small.par"));
  EXPECT_EQ(r.status, 2) << r.out;
}

TEST(DisplayRun, PngWritesAreCompleteOrAbsent) {
  using plasmosim::display::write_png;
  const std::string dir = fresh_dir("png-io");
  fs::create_directories(dir);
  const std::vector<uint32_t> px = {0x0000FF, 0x00FF00, 0xFF0000, 0x123456, 0xFFFFFF, 0};
  write_png(dir + "/a.png", 3, 2, px);
  Image im = load(dir + "/a.png");
  EXPECT_EQ(im.w, 3);
  EXPECT_EQ(im.h, 2);
  EXPECT_EQ(im.px, px);
  EXPECT_THROW(write_png(dir + "/missing/b.png", 3, 2, px), plasmosim::OutputError);
  EXPECT_THROW(write_png(dir + "/c.png", 4, 2, px), plasmosim::OutputError);
  EXPECT_EQ(names_in(dir), std::set<std::string>{"a.png"});
}

#if PLASMOSIM_HAVE_QT
bool have(const std::string& tool) { return run_cmd("command -v " + tool + " >/dev/null").status == 0; }

// Under the sanitizers, what system libraries keep or race on is not
// counted (the options the tests run with are kept).
std::string sanitizer_env() {
  return "LSAN_OPTIONS=suppressions=" + source_dir() +
         "/tests/lsan_display.supp TSAN_OPTIONS=\"${TSAN_OPTIONS:-} suppressions=" + source_dir() +
         "/tests/tsan_display.supp\" ";
}

TEST(DisplayRun, DesktopProgramOnVirtualScreen) {
  if (!have("xvfb-run") || !have("xauth")) GTEST_SKIP() << "xvfb-run and xauth are needed";
  const std::string tmp = ::testing::TempDir();
  const std::string shot = tmp + "desktop-shot.png", csv = tmp + "desktop.csv";
  fs::remove(shot);
  const std::string lsan = sanitizer_env();
  const auto r = run_cmd("env -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM " + lsan +
                         "timeout 300 xvfb-run -a -s '-screen 0 1024x768x24' " + binary() +
                         " --quiet --exit-at-end --screenshot " + shot + " --csv " + csv + " " + example("small.par"));
  ASSERT_EQ(r.status, 0) << r.out;

  // The seven windows with their titles, each canvas shown whole.
  const std::regex line(
      "window (\\d+) \"([^\"]*)\" canvas at (\\d+),(\\d+) size (\\d+)x(\\d+) visible (\\d+),(\\d+) size (\\d+)x(\\d+)");
  const std::map<int, std::string> titles = {{7, "7 els eritrocits"},
                                             {8, "8 els plasmodiums"},
                                             {9, "9 poblacio"},
                                             {22, "22 temporal"},
                                             {51, "51 glucosa"},
                                             {52, "52 lactat"},
                                             {55, "Cell biomass distribution"}};
  struct Place {
    int x, y, w, h;
  };
  std::map<int, Place> seen;
  for (const auto& l : lines_of(r.out)) {
    std::smatch m;
    if (!std::regex_match(l, m, line)) continue;
    const int ch = std::stoi(m[1]);
    EXPECT_EQ(m[2].str(), titles.at(ch));
    EXPECT_EQ(m[3], m[7]) << l;  // wholly visible
    EXPECT_EQ(m[4], m[8]) << l;
    EXPECT_EQ(m[5], m[9]) << l;
    EXPECT_EQ(m[6], m[10]) << l;
    seen[ch] = {std::stoi(m[3]), std::stoi(m[4]), std::stoi(m[5]), std::stoi(m[6])};
  }
  ASSERT_EQ(seen.size(), 7u) << r.out;
  EXPECT_NE(r.out.find("frame at 0,"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("size 770x570 step 600"), std::string::npos) << r.out;

  // The screen shows the last step's pictures 1:1, pixel for pixel as the
  // run without a screen draws them; and the run's numbers are the same.
  const std::string dir = fresh_dir("desktop-frames");
  const std::string csv2 = tmp + "desktop-headless.csv";
  const auto h = run_cmd(binary() + " --headless --quiet --csv " + csv2 + " --frames " + dir + " --every 0 " +
                         example("small.par"));
  ASSERT_EQ(h.status, 0) << h.out;
  EXPECT_EQ(slurp(csv), slurp(csv2));
  const Image screen = load(shot);
  ASSERT_GE(screen.w, 770);
  for (const auto& [ch, p] : seen) {
    char name[32];
    std::snprintf(name, sizeof name, "/step000600-w%02d.png", ch);
    const Image want = load(dir + name);
    ASSERT_EQ(p.w, want.w) << ch;
    ASSERT_EQ(p.h, want.h) << ch;
    ASSERT_LE(p.x + p.w, screen.w);
    ASSERT_LE(p.y + p.h, screen.h);
    int differ = 0;
    for (int y = 0; y < want.h; ++y)
      for (int x = 0; x < want.w; ++x)
        differ += screen.px[static_cast<size_t>(p.y + y) * screen.w + p.x + x] !=
                  want.px[static_cast<size_t>(y) * want.w + x];
    EXPECT_EQ(differ, 0) << "window " << ch;
  }
}
#endif

#if PLASMOSIM_HAVE_QT
// A lattice window larger than the frame scrolls over its canvas, shown 1:1:
// the window fits the frame, the canvas keeps one pixel per site, and what
// the window shows of it is the picture's own pixels.
TEST(DisplayRun, DesktopProgramScrollsALatticeLargerThanTheFrame) {
  if (!have("xvfb-run") || !have("xauth")) GTEST_SKIP() << "xvfb-run and xauth are needed";
  const std::string tmp = ::testing::TempDir();
  const std::string shot = tmp + "large-shot.png",
                    par = write_temp(par_with({{"Ngrid", "1201"}, {"Npas", "2"}}), "large.par");
  const std::string lsan = sanitizer_env();
  const auto r = run_cmd("env -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM " + lsan +
                         "timeout 300 xvfb-run -a -s '-screen 0 1024x768x24' " + binary() +
                         " --quiet --exit-at-end --screenshot " + shot + " " + par);
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string dir = fresh_dir("large-frames");
  ASSERT_EQ(run_cmd(binary() + " --headless --quiet --frames " + dir + " --every 0 " + par).status, 0);

  const std::regex frame("frame at (\\d+),(\\d+) size (\\d+)x(\\d+) step 2");
  const std::regex line(
      "window (\\d+) \"[^\"]*\" canvas at (-?\\d+),(-?\\d+) size (\\d+)x(\\d+) visible (\\d+),(\\d+) size "
      "(\\d+)x(\\d+)");
  struct Rect {
    int x, y, w, h;
  };
  Rect area{};
  int cx = 0, cy = 0;                       // where the erythrocytes' canvas starts
  std::vector<std::pair<int, Rect>> shown;  // in the order the windows lie, the last on top
  for (const auto& l : lines_of(r.out)) {
    std::smatch m;
    if (std::regex_match(l, m, frame)) area = {std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4])};
    if (!std::regex_match(l, m, line)) continue;
    const int ch = std::stoi(m[1]);
    if (ch == 7 || ch == 8 || ch == 51 || ch == 52) {
      EXPECT_EQ(m[4], "1261") << l;
      EXPECT_EQ(m[5], "1261") << l;
    }
    if (ch == 7) cx = std::stoi(m[2]), cy = std::stoi(m[3]);
    shown.push_back({ch, {std::stoi(m[6]), std::stoi(m[7]), std::stoi(m[8]), std::stoi(m[9])}});
    EXPECT_GT(std::stoi(m[8]), 100) << "the window shows a part of its canvas: " << l;
    EXPECT_LE(std::stoi(m[6]) + std::stoi(m[8]), area.x + area.w) << l;
    EXPECT_LE(std::stoi(m[7]) + std::stoi(m[9]), area.y + area.h) << l;
  }
  ASSERT_EQ(shown.size(), 7u) << r.out;

  // The erythrocytes' window, where no later window lies over it (a title
  // bar included), shows the top-left corner of its picture pixel for pixel.
  const Image screen = load(shot), want = load(dir + "/step000002-w07.png");
  ASSERT_EQ(shown[0].first, 7);
  const Rect v = shown[0].second;
  int compared = 0, differ = 0;
  for (int y = v.y; y < v.y + v.h; ++y)
    for (int x = v.x; x < v.x + v.w; ++x) {
      bool covered = false;
      for (size_t k = 1; k < shown.size(); ++k) {
        const Rect& o = shown[k].second;
        covered |= x >= o.x - 8 && x < o.x + o.w + 8 && y >= o.y - 40 && y < o.y + o.h + 8;
      }
      if (covered) continue;
      ++compared;
      differ +=
          screen.px[static_cast<size_t>(y) * screen.w + x] != want.px[static_cast<size_t>(y - cy) * want.w + (x - cx)];
    }
  EXPECT_GT(compared, 1000);
  EXPECT_EQ(differ, 0);
}
#endif

#if PLASMOSIM_HAVE_QT
// The parameter form, driven by a script on a virtual screen: a value the
// reader refuses is marked in the form with the reader's own message and
// starts nothing; an edited value and seed reach the run, whose CSV is the
// command line's with --set and --seed; the form saves both formats.
TEST(DisplayRun, DesktopFormRunsTheEditedValues) {
  if (!have("xvfb-run") || !have("xauth")) GTEST_SKIP() << "xvfb-run and xauth are needed";
  const std::string tmp = ::testing::TempDir() + "desktop-form-" + std::to_string(::getpid()) + "/";
  fs::remove_all(tmp);
  fs::create_directories(tmp + "config");
  // The recent files go to a settings folder of the test's own.
  const std::string env = "env -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM XDG_CONFIG_HOME=" + tmp + "config " +
                          sanitizer_env() + "timeout 300 xvfb-run -a -s '-screen 0 1280x1024x24' ";
  auto desktop = [&](const std::string& script, const std::string& csv) {
    const std::string file = write_temp(script, "desktop-form-" + std::to_string(::getpid()) + ".script");
    return run_cmd(env + binary() + " --quiet --csv " + csv + " --set Npas=20 --gui-script " + file + " " +
                   example("small.par"));
  };
  auto headless = [&](const std::string& args, const std::string& csv) {
    const auto r = run_cmd(binary() + " --headless --quiet --csv " + csv + " " + args);
    EXPECT_EQ(r.status, 0) << args << "\n" << r.out;
  };
  headless("--set Npas=20 " + example("small.par"), tmp + "first.csv");

  // Refusals: each is shown at its field, with the message the reader
  // gives the same value on the command line, and no run starts.
  const std::string range = run_cmd(binary() + " check --set Ngrid=0 " + example("small.par")).out;
  const std::string want_range = lines_of(range).at(0).substr(std::string("plasmosim: ").size());
  auto r = desktop(
      "wait\nset Ngrid 0\nshow Ngrid\nrun\nwait\nset Ngrid 40\nset Npas 2x\nshow Npas\nset Npas 20\nset Nhalo 7\n"
      "show Nhalo\nrun\nset Nhalo 3\nseed -1\nrun\nwait\nshow Nope\nquit\n",
      tmp + "refused.csv");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(want_range.find("parameter Ngrid = 0 is outside"), std::string::npos) << range;
  EXPECT_NE(r.out.find("Ngrid: " + want_range + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("not run: " + want_range + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Npas: parameter Npas = 2x: expected an integer\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Nhalo: " + std::string(plasmosim::kStopNotice)), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("not run: seed -1: expected a whole number"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Nope: no such field in the form\n"), std::string::npos) << r.out;
  EXPECT_EQ(slurp(tmp + "refused.csv"), slurp(tmp + "first.csv"));  // the first run's, untouched

  // An edited value and seed: the run's CSV is the command line's.
  r = desktop("set Npas 30\nset Pinf0 0.25\nseed 7\nshow Pinf0\nrun\nwait\nsave " + tmp + "form.toml\nsave " + tmp +
                  "form.par\nquit\n",
              tmp + "edited.csv");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Pinf0: accepted\n"), std::string::npos) << r.out;
  headless("--seed 7 --set Npas=30 --set Pinf0=0.25 " + example("small.par"), tmp + "cli.csv");
  const std::string edited = slurp(tmp + "edited.csv");
  EXPECT_EQ(lines_of(edited).size(), 32u);  // the header, step 0 and 30 steps
  EXPECT_EQ(edited, slurp(tmp + "cli.csv"));
  EXPECT_NE(slurp(tmp + "edited.csv.manifest.json").find("\"Pinf0=0.25\""), std::string::npos);
  // The saved files, in each format, make the same run.
  for (const char* saved : {"form.toml", "form.par"}) {
    headless("--seed 7 " + tmp + saved, tmp + "saved.csv");
    EXPECT_EQ(slurp(tmp + "saved.csv"), edited) << saved;
  }

  // A phase more than the file holds: the form gains its fields, and the
  // run is the command line's with the new phase's values set along.
  r = desktop("set Nfase 4\nset Ifase04 30\nset Pmort4 0.001\nshow Ifase04\nrun\nwait\nquit\n", tmp + "phase.csv");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Ifase04: accepted\n"), std::string::npos) << r.out;
  headless("--set Npas=20 --set Nfase=4 --set Ifase04=30 --set Pmort4=0.001 " + example("small.par"),
           tmp + "phase_cli.csv");
  EXPECT_EQ(slurp(tmp + "phase.csv"), slurp(tmp + "phase_cli.csv"));
  EXPECT_NE(slurp(tmp + "phase.csv"), slurp(tmp + "first.csv"));
  fs::remove_all(tmp);
}
#endif
