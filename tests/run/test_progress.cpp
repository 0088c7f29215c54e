// The progress line of a run: its text, and one line rewritten in place.
#include "run/progress.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

// A step counts as a tenth of an hour (120 gives 12.0 h) and Iperci as hundredths of a percent
// (419 gives 4.19%). The 480 steps left at 240 a second take 2 seconds.
TEST(Progress, TextOfTheLine) {
  plasmosim::State S;
  S.Npas = 600;
  S.Npt = 1598;
  S.Ninft = 67;
  S.Nfreep = 12;
  S.Iperci = 419;
  EXPECT_EQ(plasmosim::progress_text(S, 120, 240.0),
            "step 120/600  12.0 h  Npt 1598  Ninft 67  Nfreep 12  parasitaemia 4.19%  240 steps/s  left 0:00:02");
  // With a speed of 0 both the rate and the time left are dropped.
  EXPECT_EQ(plasmosim::progress_text(S, 7, 0.0),
            "step 7/600  0.7 h  Npt 1598  Ninft 67  Nfreep 12  parasitaemia 4.19%");
  EXPECT_EQ(plasmosim::clock_text(3725), "1:02:05");
  // Part of a second rounds up, and a negative time shows as zero.
  EXPECT_EQ(plasmosim::clock_text(0.2), "0:00:01");
  EXPECT_EQ(plasmosim::clock_text(-3), "0:00:00");
}

TEST(Progress, OneLineRewrittenInPlaceAndWipedAtTheEnd) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  plasmosim::State S;
  S.Npas = 3;
  S.Npt = 10;
  {
    // The inner block destroys the Progress before its output is read back.
    plasmosim::Progress p(f, 40, 0.0);
    p.on_start(S);
    for (int s = 1; s <= 3; ++s) p.on_step(S, s);
    p.on_end(S, plasmosim::RunEnd{});
  }
  std::rewind(f);
  std::string out;
  for (int c; (c = std::fgetc(f)) != EOF;) out += static_cast<char>(c);
  std::fclose(f);
  EXPECT_EQ(out.find('\n'), std::string::npos) << out;
  EXPECT_NE(out.find("\rstep 1/3  0.1 h  Npt 10"), std::string::npos) << out;
  EXPECT_NE(out.find("\rstep 3/3  0.3 h  Npt 10"), std::string::npos) << out;
  // Cut to the terminal's width less one, and wiped with blanks at the end.
  size_t start = 0;
  // Measures each piece between carriage returns; the last one runs to the end of the output.
  while ((start = out.find('\r', start)) != std::string::npos) {
    const size_t next = out.find('\r', start + 1);
    EXPECT_LE((next == std::string::npos ? out.size() : next) - start - 1, 39u);
    start += 1;
  }
  // 41 characters: a return, 39 blanks and a return.
  EXPECT_EQ(out.substr(out.size() - 41), "\r" + std::string(39, ' ') + "\r");
}
