// Reading received packets: the record checks and their messages, finishing a
// packet, and the search for leftovers.
#include <sys/stat.h>
#include <unistd.h>

#include "import_fixture.h"
#include "support/cp437.h"
#include "util/coding.h"

namespace tolvara::import_test {
namespace {

// Drives PacketImport directly, without the distributor, so these tests see which records the
// import itself lets through and what it reports for the rest.
class ImportTest : public ImportFixture {
 protected:
  // Reads every record; returns the MsgId serials of the records that passed.
  std::vector<std::uint16_t> ReadAll(std::uint8_t sender = kAC) {
    std::vector<std::uint16_t> ok;
    // A failed open is only recorded as a test failure: the loop still runs and relies on
    // ReadNetRecord returning kEnd on an unopened packet.
    EXPECT_TRUE(import_->OpenReceivedPacket(sender));
    NetParRecord r;
    std::string_view text;
    for (;;) {
      auto res = import_->ReadNetRecord(&r, &text);
      // Any result other than kOk and kEnd is a skipped record, so reading goes on; only kEnd
      // stops the loop.
      if (res == PacketImport::ReadResult::kEnd) break;
      if (res == PacketImport::ReadResult::kOk) ok.push_back(r.msg_id.serial);
    }
    return ok;
  }
};

// Record 2 has the unknown kind 'Q', record 3 points far past the end of .dat and record 4's text
// starts with '#': each one is reported and skipped, while 1 and 5 on either side are read.
TEST_F(ImportTest, DamagedRecordsAreSkippedWithTheirMessagesAndTheRestIsRead) {
  NetParRecord bad_kind = Public(2, kAC, 3);
  bad_kind.kind = 'Q';
  PacketItem past_end{Public(3, kAC, 3), ""};
  past_end.keep_offsets = true;
  past_end.record.text_offset = 1000000;
  past_end.record.text_length = 10;
  PacketItem junk{Public(4, kAC, 3), "#!junk\x01\x02 text"};
  WritePacket(kAC, {{Public(1, kAC, 3), Msg()},
                    {bad_kind, Msg()},
                    past_end,
                    junk,
                    {Public(5, kAC, 3), Msg()}});
  EXPECT_EQ(ReadAll(), (std::vector<std::uint16_t>{1, 5}));
  // Each report gives the kind letter and the MsgId as serial@box, padded to fixed columns.
  EXPECT_TRUE(Reported(Cp("Müllparameter Q     2@AC      ")));
  EXPECT_TRUE(Reported("Lesefehler A     3@AC      "));
  // The log shows the control bytes 1 and 2 of the text as <1> and <2>.
  EXPECT_TRUE(Logged(Cp("Mülldaten: #!junk<1><2> text")));
  EXPECT_TRUE(Reported(Cp("Mülldaten A     4@AC      ")));
}

TEST_F(ImportTest, ParCutInsideARecordEndsAfterTheWholeRecords) {
  WritePacket(kAC, {{Public(1, kAC, 3), Msg()}, {Public(2, kAC, 3), Msg()}});
  const std::string par = PacketBase(kAC) + ".par";
  // A record takes 48 bytes, so 68 bytes are one whole record plus 20 bytes of the second; those
  // 20 are reported and dropped, and only serial 1 is read.
  fs::resize_file(par, 48 + 20);
  EXPECT_EQ(ReadAll(), (std::vector<std::uint16_t>{1}));
  EXPECT_TRUE(Reported("AC--HB--.PAR: 20 Bytes am Ende abgeschnitten, ignoriert."));
}

TEST_F(ImportTest, OverlongTextIsCutTo16383Bytes) {
  // The offsets are kept so that the record declares all 20000 bytes; the read text and the
  // record's text_length are both cut to 16383.
  PacketItem big{Public(1, kAC, 3), Msg(std::string(20000, 'x'))};
  big.keep_offsets = true;
  big.record.text_offset = 0;
  big.record.text_length = 20000;
  WritePacket(kAC, {big});
  ASSERT_TRUE(import_->OpenReceivedPacket(kAC));
  NetParRecord r;
  std::string_view text;
  ASSERT_EQ(import_->ReadNetRecord(&r, &text), PacketImport::ReadResult::kOk);
  EXPECT_EQ(text.size(), 16383u);
  EXPECT_EQ(r.text_length, 16383);
  EXPECT_TRUE(Logged(Cp("<Länge 20000 gekappt>")));
}

// A text is accepted when it starts with "VON: ", "KOPIERT VON: ", "WG.: ", a space or a CR;
// lowercase "von:" and an empty text are refused, and kind 'F' file records are not checked at
// all.
TEST_F(ImportTest, TextStartsTheChecksAcceptAndFileRecordsAreExempt) {
  struct Case {
    std::string text;
    char kind;
    bool ok;
  } cases[] = {{"VON: x\r", 'A', true},  {"KOPIERT VON: x\r", 'P', true}, {"WG.: x\r", 'G', true},
               {" x\r", 'A', true},      {"\rbody", 'A', true},           {"von: x\r", 'A', false},
               {"", 'A', false},         {"binary\x00", 'F', true}};
  std::vector<PacketItem> items;
  std::uint16_t serial = 1;
  for (const Case& c : cases) {
    NetParRecord r = Public(serial++, kAC, 3);
    r.kind = c.kind;
    items.push_back({r, c.text});
  }
  WritePacket(kAC, items);
  std::vector<std::uint16_t> expect;
  for (std::uint16_t i = 0; i < std::size(cases); ++i)
    if (cases[i].ok) expect.push_back(static_cast<std::uint16_t>(i + 1));
  EXPECT_EQ(ReadAll(), expect);
}

TEST_F(ImportTest, MissingParIsReportedAndMissingDatSkipsEveryRecord) {
  // With no packet files at all, the open fails and the missing .PAR is reported.
  EXPECT_FALSE(import_->OpenReceivedPacket(kAC));
  EXPECT_TRUE(Reported("AC--HB--.PAR nicht da."));
  WritePacket(kAC, {{Public(1, kAC, 3), Msg()}});
  fs::remove(PacketBase(kAC) + ".dat");
  // With .par present but .dat gone, the open succeeds but every record fails with Lesefehler, so
  // nothing passes.
  EXPECT_EQ(ReadAll(), std::vector<std::uint16_t>{});
  EXPECT_TRUE(Logged("AC--HB--.DAT nicht da."));
  EXPECT_TRUE(Reported("Lesefehler A     1@AC      "));
}

TEST_F(ImportTest, UpperCaseMembersAreFoundAndLinksAreNeverFollowed) {
  WritePacket(kAC, {{Public(1, kAC, 3), Msg()}});
  // Only the .par's name is changed to upper case; the import still finds it.
  fs::rename(PacketBase(kAC) + ".par", io_dir_ + "AC--HB--.PAR");
  EXPECT_EQ(ReadAll(), (std::vector<std::uint16_t>{1}));
  import_->FinishReceivedPacket();

  // A .dat that is a link to a file outside the exchange directory.
  const std::string secret = root_ + "secret";
  WriteFile(secret, Msg());
  WritePacket(kAC, {{Public(2, kAC, 3), Msg()}});
  fs::remove(PacketBase(kAC) + ".dat");
  // The .dat is replaced by a symlink to a file outside io/: the import refuses it and removes the
  // link itself, and the target file is left in place.
  fs::create_symlink(secret, PacketBase(kAC) + ".dat");
  EXPECT_EQ(ReadAll(), std::vector<std::uint16_t>{});
  EXPECT_TRUE(Reported("AC--HB--.dat: kein normales File, entfernt."));
  EXPECT_TRUE(fs::exists(secret));
  EXPECT_FALSE(fs::is_symlink(PacketBase(kAC) + ".dat"));
}

TEST_F(ImportTest, ExchangeDirectoryLongerThan64CharactersWorks) {
  const std::string deep = root_ + std::string(70, 'd') + "/";
  fs::create_directories(deep);
  // A separate import reads from a directory whose path is over 70 characters long; reading and
  // finishing both work there.
  PacketImport import(net_, services_, io_, nullptr, deep);
  WritePacket(kAC, {{Public(1, kAC, 3), Msg()}});
  for (const char* ext : {".par", ".dat", ".sta"})
    fs::rename(PacketBase(kAC) + ext, deep + "AC--HB--" + ext);
  ASSERT_TRUE(import.OpenReceivedPacket(kAC));
  NetParRecord r;
  std::string_view text;
  EXPECT_EQ(import.ReadNetRecord(&r, &text), PacketImport::ReadResult::kOk);
  import.FinishReceivedPacket();
  EXPECT_FALSE(fs::exists(deep + "AC--HB--.par"));
}

TEST_F(ImportTest, FinishDeletesThePacketAndKeepsTheArchiveUnderTheDollarName) {
  WritePacket(kAC, {{Public(1, kAC, 3), Msg()}});
  WriteFile(PacketBase(kAC) + ".ZIP", "zip bytes");
  // An older kept archive is already there; finishing overwrites it with the archive just read.
  WriteFile(io_dir_ + "AC--$$$$.ZIP", "older");
  import_->set_received_archive(PacketBase(kAC) + ".ZIP");
  ASSERT_TRUE(import_->OpenReceivedPacket(kAC));
  import_->FinishReceivedPacket();
  for (const char* ext : {".par", ".dat", ".sta", ".ZIP"})
    EXPECT_FALSE(fs::exists(PacketBase(kAC) + ext)) << ext;
  EXPECT_EQ(ReadFile(io_dir_ + "AC--$$$$.ZIP"), "zip bytes");

  // A bare .par: the files go, no archive is renamed.
  WritePacket(kAC, {{Public(2, kAC, 3), Msg()}});
  // When the packet was not packed, finishing deletes its files but leaves any kept archive
  // untouched.
  import_->set_packed(false);
  ASSERT_TRUE(import_->OpenReceivedPacket(kAC));
  import_->FinishReceivedPacket();
  EXPECT_FALSE(fs::exists(PacketBase(kAC) + ".par"));
  EXPECT_EQ(ReadFile(io_dir_ + "AC--$$$$.ZIP"), "zip bytes");
}

TEST_F(ImportTest, ProgressMarkResumesAfterTheDoneRecordsOfThisPacketOnly) {
  // More records than one read block, so the place is counted across refills.
  const int total = static_cast<int>(PacketImport::kParBlockRecords) + 500;
  const int done = static_cast<int>(PacketImport::kParBlockRecords) + 200;
  std::vector<PacketItem> items;
  for (int i = 1; i <= total; ++i)
    items.push_back({Public(static_cast<std::uint16_t>(i), kAC, 3), Msg()});
  WritePacket(kAC, items);
  const std::string mark = PacketBase(kAC) + ".IMP";
  ASSERT_TRUE(import_->OpenReceivedPacket(kAC));
  // The first call finds no mark, reports false and creates an empty .IMP.
  EXPECT_FALSE(import_->MarkDistributionBegun());
  EXPECT_EQ(ReadFile(mark), "");  // begun, nothing done yet
  NetParRecord r;
  std::string_view text;
  std::array<std::uint8_t, NetParRecord::kSize> raw{};
  for (int i = 1; i <= done; ++i)
    ASSERT_EQ(import_->ReadNetRecord(&r, &text, &raw), PacketImport::ReadResult::kOk);
  // The mark stores where the next record starts and the raw bytes of the last record done; its
  // first 8 bytes decode to done * 48, the byte offset in .par.
  import_->WriteProgressMark(import_->next_record_at(), raw);
  import_->LeavePacket();
  const std::string written = ReadFile(mark);
  ASSERT_EQ(written.size(), PacketImport::kProgressMarkSize);
  EXPECT_EQ(DecodeFixed64(reinterpret_cast<const std::uint8_t*>(written.data())),
            static_cast<std::uint64_t>(done) * 48);

  // The next run reads on after the done records.
  ASSERT_TRUE(import_->OpenReceivedPacket(kAC));
  EXPECT_TRUE(import_->MarkDistributionBegun());
  // On the second run the mark is found, done records are skipped, and reading resumes at serial
  // done+1.
  EXPECT_EQ(import_->SkipDoneRecords(kAC), static_cast<std::uint64_t>(done));
  ASSERT_EQ(import_->ReadNetRecord(&r, &text), PacketImport::ReadResult::kOk);
  EXPECT_EQ(r.msg_id.serial, done + 1);

  // A later packet under the same name is not cut by the old mark: it is read
  // from its start.
  items.erase(items.begin());
  WritePacket(kAC, items);
  ASSERT_TRUE(import_->OpenReceivedPacket(kAC));
  EXPECT_TRUE(import_->MarkDistributionBegun());
  EXPECT_EQ(import_->SkipDoneRecords(kAC), 0u);
  EXPECT_TRUE(Logged("AC--HB--.IMP passt nicht zum Paket, es wird ganz verteilt."));
  ASSERT_EQ(import_->ReadNetRecord(&r, &text), PacketImport::ReadResult::kOk);
  EXPECT_EQ(r.msg_id.serial, 2);
  import_->ClearDistributionMark();
  EXPECT_FALSE(fs::exists(mark));
}

TEST_F(ImportTest, WaitingEntriesKeepTheRefusedOnesInOrderAndGoWhenAllAreIn) {
  const std::string base = PacketBase(kAC);
  // Texts of a run stopped before their records were written start nothing.
  WriteFile(WaitingEntries::DatName(base), "stale");
  WaitingEntries waiting(io_);
  for (std::uint16_t i = 1; i <= 3; ++i)
    waiting.Add(base, Public(i, kAC, 3), Msg("Text " + std::to_string(i)));
  waiting.Close();
  // Three records of 48 bytes each, in the order they were added.
  ASSERT_EQ(ReadFile(WaitingEntries::ParName(base)).size(), 3u * 48);
  EXPECT_EQ(ReadFile(WaitingEntries::DatName(base)).find("stale"), std::string::npos);

  // The second finds no room: it alone goes on waiting, with its text.
  std::vector<std::string> seen;
  const auto refuse_second = [&seen](NetParRecord& r, std::string_view text) {
    seen.push_back(std::string(text));
    // Refusing serial 2 leaves it waiting. EnterAll returns the count it entered (1 and 3), but
    // the callback still sees all three texts in order.
    return r.msg_id.serial != 2;
  };
  EXPECT_EQ(waiting.EnterAll(base, refuse_second), 2u);
  EXPECT_EQ(seen, (std::vector<std::string>{Msg("Text 1"), Msg("Text 2"), Msg("Text 3")}));
  const std::string rest = ReadFile(WaitingEntries::ParName(base));
  ASSERT_EQ(rest.size(), 48u);
  NetParRecord r;
  NetParRecord::Decode(std::span<const std::uint8_t>(
                           reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size()),
                       &r);
  EXPECT_EQ(r.msg_id.serial, 2);

  // Added later, after it; once all are in, both files go.
  waiting.Add(base, Public(4, kAC, 3), Msg("Text 4"));
  seen.clear();
  EXPECT_EQ(waiting.EnterAll(base, [&seen](NetParRecord& rec, std::string_view) {
    seen.push_back(std::to_string(rec.msg_id.serial));
    return true;
  }), 2u);
  EXPECT_EQ(seen, (std::vector<std::string>{"2", "4"}));
  EXPECT_FALSE(WaitingEntries::Any(base));
  EXPECT_FALSE(fs::exists(WaitingEntries::DatName(base)));
}

TEST_F(ImportTest, LeftoversAreFoundPerNeighbourWithoutAKeyboardWaitForNoKey) {
  // An empty .ZIP is only reported as incomplete. The .PAR of K2 is imported unpacked, .txt is not
  // a packet, and OFF is a switched-off link, so its archive is ignored.
  WriteFile(PacketBase(kAC) + ".ZIP", "");           // incomplete: only reported
  WriteFile(PacketBase(kK2) + ".PAR", "x");          // bare packet files
  WriteFile(PacketBase(kZZ) + ".txt", "other");      // not a packet
  WriteFile(io_dir_ + "OFF-HB--.ZIP", "switched off");
  std::vector<std::pair<std::uint8_t, bool>> runs;
  const DateTime before = clock_.Now();
  import_->ImportLeftovers(false, console_, clock_, [&](std::uint8_t s) {
    runs.push_back({s, import_->packed()});
    // While the run is going, received_archive names the bare .PAR file; afterwards packed is set
    // back to true.
    EXPECT_EQ(import_->received_archive(), PacketBase(kK2) + ".PAR");
  });
  EXPECT_EQ(runs, (std::vector<std::pair<std::uint8_t, bool>>{{kK2, false}}));
  EXPECT_TRUE(import_->packed());
  EXPECT_TRUE(Reported("Altes inkomplettes AC--HB--.ZIP gefunden."));
  EXPECT_TRUE(Logged("Altes K2--HB--.PAR gefunden. Importieren?"));
  EXPECT_TRUE(Reported("Altes K2--HB--.PAR gefunden. Wird importiert."));
  // With no keyboard the question gets no five-second wait, so the fake clock does not move.
  EXPECT_EQ(clock_.Now().second, before.second);  // no 5-second wait
}

TEST_F(ImportTest, EscWithinFiveSecondsRefusesAndImportModeDoesNotAsk) {
  WriteFile(PacketBase(kAC) + ".ZIP", "zip");
  int runs = 0;
  // The ESC is already queued before the question, so it is thrown away; the wait then runs out
  // and the import goes ahead.
  console_.PushKey(27);
  console_.SetKeyboard(true);
  // The key pressed before the question is discarded; the ESC comes during the wait.
  import_->ImportLeftovers(false, console_, clock_, [&](std::uint8_t) { ++runs; });
  EXPECT_EQ(runs, 1);  // the early key was thrown away, the wait ran out

  console_.SetKeyboard(true);
  struct LateEsc : FakeConsole {
    int polls = 0;
    // The ESC arrives on the fourth poll, during the wait, so the leftover is refused and its
    // archive stays.
    std::optional<int> PollKey() override { return ++polls > 3 ? std::optional<int>(27) : std::nullopt; }
  } late;
  late.SetKeyboard(true);
  int flushes = 0;
  services_.log_flush = [&] { ++flushes; };
  import_->ImportLeftovers(false, late, clock_, [&](std::uint8_t) { ++runs; });
  // The log is flushed exactly once, before the wait, so the question is on screen while keys are
  // read.
  EXPECT_EQ(flushes, 1);  // the question reached the screen before the wait
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(fs::exists(PacketBase(kAC) + ".ZIP"));

  log_.clear();
  // In import mode, leftovers are imported without asking, even with a late ESC waiting.
  import_->ImportLeftovers(true, late, clock_, [&](std::uint8_t) { ++runs; });
  EXPECT_EQ(runs, 2);
  EXPECT_FALSE(Logged("Importieren?"));
}

}  // namespace
}  // namespace tolvara::import_test
