/*
 * Times header decoding with Google Benchmark: short typical subjects, 1 MiB subjects built to
 * stress the decoder, and the subject, sender and date getters over a 200-line header. Each stress
 * case is checked once against its expected decoding before timing, so a wrong decoder reports an
 * error instead of a time.
 */
#include "mail/HeaderDecoder.h"
#include "mail/MailMessage.h"
#include "mail/StrUtils.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

constexpr std::size_t OneMiB = 1 << 20;

void BM_DecodeTypicalSubject(benchmark::State& State, const std::string& Subject) {
  for (auto _ : State)
    benchmark::DoNotOptimize(DecodeHeaderText(Subject));
}
BENCHMARK_CAPTURE(BM_DecodeTypicalSubject, Plain, std::string("Re: Your account details"));
BENCHMARK_CAPTURE(BM_DecodeTypicalSubject, QuotedPrintable,
                  std::string("Re: =?iso-8859-1?Q?Your_details_=E9t=E9?= now"));
BENCHMARK_CAPTURE(BM_DecodeTypicalSubject, Base64,
                  std::string("=?iso-8859-1?B?VGhhbmsgeW91IQ==?= =?utf-8?b?SsO2cmc=?="));

// A unit repeated to fill 1 MiB; each unit holds Words encoded words and decodes to Expected.
struct HostileCase {
  std::string Unit;
  std::string Expected;
  int Words;
};

void BM_DecodeHostileSubject(benchmark::State& State, const HostileCase& Case) {
  // Integer division drops the remainder, so the subject is a whole number of units at or just
  // under 1 MiB; the 20-byte SingleWords unit gives 52,428 copies.
  const std::size_t Units = OneMiB / Case.Unit.size();
  std::string Subject;
  std::string Expected;
  for (std::size_t I = 0; I < Units; ++I) {
    Subject += Case.Unit;
    Expected += Case.Expected;
  }
  // The decoded subject must equal the joined expectations with their outer spaces trimmed,
  // because units such as SingleWords end in a space.
  if (DecodeHeaderText(Subject) != TrimSpaces(Expected)) {
    State.SkipWithError("wrong decoding");
    return;
  }
  for (auto _ : State)
    benchmark::DoNotOptimize(DecodeHeaderText(Subject));
  // The words counter is per run, not per iteration: units times words per unit, for example
  // 52,428 for SingleWords.
  State.counters["words"] = static_cast<double>(Units * Case.Words);
  // Bytes processed count the whole subject once per iteration, so the report shows decoding
  // throughput.
  State.SetBytesProcessed(static_cast<std::int64_t>(State.iterations() * Subject.size()));
}
// Separate words, about 50,000 of them.
BENCHMARK_CAPTURE(BM_DecodeHostileSubject, SingleWords,
                  HostileCase{"=?iso?Q?ab_=41=3D?= ", "ab A= ", 1})
    ->Unit(benchmark::kMillisecond);
// Separate words of each kind.
BENCHMARK_CAPTURE(BM_DecodeHostileSubject, MixedWords,
                  HostileCase{"=?x?Q?a=3Db_c?= =?x?B?YWJj?= =?x?U?#0V%T?= ", "a=b c abc Cat ", 3})
    ->Unit(benchmark::kMillisecond);
// Each word decodes to "=" and forms a new word with the text after it.
BENCHMARK_CAPTURE(BM_DecodeHostileSubject, JoiningWords, HostileCase{"=?x?Q?=3D?=?y?Q?c?=", "c", 2})
    ->Unit(benchmark::kMillisecond);
// Each word decodes to a text starting with '?' that joins the '=' in front of it.
BENCHMARK_CAPTURE(BM_DecodeHostileSubject, JoiningBackwards,
                  HostileCase{"a==?x?B?P3k/UT9aPz0=?=", "aZ", 2})
    ->Unit(benchmark::kMillisecond);
// Unfinished words: one search to the end finds no end mark.
BENCHMARK_CAPTURE(BM_DecodeHostileSubject, NoEndMark, HostileCase{"=?x?Q?abc ", "=?x?Q?abc ", 0})
    ->Unit(benchmark::kMillisecond);

TMailMessage& TwoHundredLineMessage() {
  static TMailMessage Message;
  // Built once on first use and shared by the getter benchmarks: 196 Received lines plus four
  // fields make 200 lines.
  if (Message.Header().empty()) {
    for (int I = 0; I < 196; ++I)
      Message.Header().push_back("Received: from relay" + std::to_string(I) +
                                 ".example.com (relay.example.com [192.0.2.1]) by mx.example.com");
    Message.Header().push_back("From: \"Doe, John\" <jd@example.com>");
    Message.Header().push_back("Subject: =?iso-8859-1?Q?Your_details?=");
    Message.Header().push_back("Date: Mon, 25 Aug 2003 10:20:30 +0200");
    Message.Header().push_back("Message-ID: <1@example.com>");
  }
  return Message;
}

void BM_GetSubject(benchmark::State& State) {
  const TMailMessage& Message = TwoHundredLineMessage();
  // DoNotOptimize keeps each getter's result alive so that the call is not optimised away.
  for (auto _ : State)
    benchmark::DoNotOptimize(Message.GetSubject());
}
BENCHMARK(BM_GetSubject);

void BM_GetFrom(benchmark::State& State) {
  const TMailMessage& Message = TwoHundredLineMessage();
  for (auto _ : State)
    benchmark::DoNotOptimize(Message.GetFrom());
}
BENCHMARK(BM_GetFrom);

void BM_GetDate(benchmark::State& State) {
  const TMailMessage& Message = TwoHundredLineMessage();
  for (auto _ : State)
    benchmark::DoNotOptimize(Message.GetDate());
}
BENCHMARK(BM_GetDate);

} // namespace

// Supplies main, which parses the benchmark library's flags and runs every registered case.
BENCHMARK_MAIN();
