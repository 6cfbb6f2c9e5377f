// ZorbAL against vesk-store: every operation's success and failure rows, with the store's
// faults and request counters proving how many attempts were made. Retry waits are recorded
// by an injected sleep instead of slept.
#include "storage/zorb_al.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "storage/mem_al.h"
#include "support/store_process.h"
#include "unit/storage/log_capture.h"

namespace veskfs {
namespace {

using namespace std::chrono_literals;
using Waits = std::vector<Nanos>;

// Passed to the store as --blk-size, and initMPut hands it back as partSize, so a part under 1024
// bytes that is not the last is refused in the multipart test.
constexpr int kBlk = 1024;  // the store's part size in these tests

// A body that is no in-memory buffer, handed out in small reads; counts its reads.
class TrickleReader : public Reader {
 public:
  explicit TrickleReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* dst, size_t n) override {
    // At most 7 bytes go out per call, fewer if the buffer or the remaining data is smaller. Once
    // pos_ reaches the end, k is 0, which tells the caller that the body is over.
    size_t k = std::min({n, size_t{7}, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, k, dst);
    pos_ += k;
    ++reads_;
    return {k, {}};
  }
  int reads() const { return reads_; }

 private:
  std::string data_;
  size_t pos_ = 0;
  int reads_ = 0;
};

// The i / 251 term shifts the letters now and then, so the text does not simply repeat every 26
// bytes and a misplaced block shows up. The content depends on the index alone: a shorter pattern
// is a prefix of a longer one.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// Each test gets its own store process, perf counters, log capture and list of waits. Tests
// usually build a backend with Make, arm faults with Fault, run operations, then compare the
// store's request counts with the recorded waits.
class ZorbALTest : public ::testing::Test {
 protected:
  ZorbALTest() : store_(testing::StoreProcess::Options{{"--blk-size", std::to_string(kBlk)}}) {}

  void SetUp() override {
    // libcurl can take a proxy from the environment, and the requests meant for the local store
    // would then go elsewhere.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);
    // This check sits in SetUp because a fatal failure here keeps the test body from running, and
    // ASSERT macros cannot be used in a constructor.
    ASSERT_TRUE(store_.ok()) << store_.error().message();
  }

  // The value of retry counts the attempts after the first one, so the default of 1 allows two
  // requests in all.
  StorageConfig Config(int retry = 1) {
    StorageConfig c;
    c.access_key = store_.access_key();
    c.secret_key = store_.secret_key();
    c.endpoint = store_.endpoint();
    c.retry = retry;
    c.version = "test";
    return c;
  }
  // A started backend; the store's counters and the recorded waits start from zero.
  std::unique_ptr<ZorbAL> Make(StorageConfig c) {
    ZorbAL::Options o;
    // The lock is needed because operations may run on several threads of one test. The lambda
    // holds the fixture's this pointer, so a backend must not outlive the fixture.
    o.sleep = [this](Nanos d) {
      std::lock_guard<std::mutex> lock(mu_);
      waits_.push_back(d);
    };
    auto al = std::make_unique<ZorbAL>(store_.bucket(), perf_, o);
    Error err = al->init(c);
    // EXPECT is used since ASSERT only works in functions returning void; a failed init marks the
    // test as failed, but the backend is still returned.
    EXPECT_TRUE(err.ok()) << err.message();
    // Init has itself sent a listing request to the store; clearing the counts here lets tests
    // compare against their own requests alone.
    Reset();
    return al;
  }
  std::unique_ptr<ZorbAL> Make(int retry = 1) { return Make(Config(retry)); }
  // Only request counts and waits are cleared. Armed faults, perf samples and captured log lines
  // stay, so a test may call Fault first and Reset after it.
  void Reset() {
    EXPECT_TRUE(store_.ResetStats().ok());
    std::lock_guard<std::mutex> lock(mu_);
    waits_.clear();
  }
  Waits waits() {
    std::lock_guard<std::mutex> lock(mu_);
    return waits_;
  }
  // A status of 0 counts the requests of the operation whatever their answer; another value counts
  // only those answered with it.
  int64_t Count(const std::string& op, int status = 0) {
    Result<int64_t> n = store_.Count(op, status);
    EXPECT_TRUE(n.ok()) << n.err.message();
    return n.value;
  }
  // A failing ASSERT leaves this helper only, so the calling test is marked as failed but runs on.
  void Fault(const std::string& spec) { ASSERT_TRUE(store_.AddFault(spec).ok()) << spec; }
  // Samples add up over the whole test, across all backends made from perf_, because Reset does
  // not touch them.
  uint64_t Samples(int id) { return perf_.data(id).avgcount.load(); }
  bool Logged(std::string_view text) { return log_.Logged(text); }

  Result<PutBlobReply> Put(OsAl& al, std::string key, const std::string& data,
                           std::map<std::string, std::string> meta = {}) {
    // The reader lives on this stack frame, so putBlob has to be done with it when it returns.
    BytesReader r(data);
    PutBlobRequest req{&r, std::move(key), std::move(meta)};
    return al.putBlob(req);
  }
  // len sizes the buffer and must not be negative. It may exceed what the object holds: asking for
  // 10 bytes of a 3-byte object returns those 3.
  Result<std::string> Get(OsAl& al, std::string key, uint64_t off, int64_t len) {
    GetBlobRequest req{off, len, std::move(key)};
    Result<GetBlobReply> r = al.getBlob(req);
    if (!r.ok()) return {{}, r.err};
    std::string out(static_cast<size_t>(len), '\0');
    size_t got = 0;
    // A Read may deliver less than asked, so the loop goes on until one returns 0. After a full
    // buffer that is a Read with no room left. An error drops the bytes collected so far.
    for (;;) {
      Result<size_t> n = r.value.body->Read(out.data() + got, out.size() - got);
      if (!n.ok()) return {{}, n.err};
      if (n.value == 0) break;
      got += n.value;
    }
    r.value.body->Close();
    out.resize(got);
    return {out, {}};
  }

  // Members are destroyed in reverse order, so the store process, declared first, outlives the
  // others.
  testing::StoreProcess store_;
  Perf perf_;
  // Captures from debug level up, since several tests look for DEBUG lines.
  testing::LogCapture log_{logger::kDebug};
  std::mutex mu_;
  Waits waits_;
};

TEST_F(ZorbALTest, InitChecksThatTheBucketCanBeListed) {
  auto al = Make();  // succeeded (checked in Make)
  StorageConfig fileList = Config();
  // With this flag the check in init goes to the "list" operation instead of "listobjects". The
  // listing sent by Make is no longer counted, as Make resets the counters.
  fileList.enable_get_file_list = true;
  ZorbAL second(store_.bucket(), perf_);
  ASSERT_TRUE(second.init(fileList).ok());
  EXPECT_EQ(Count("list"), 1);
  EXPECT_EQ(Count("listobjects"), 0);

  StorageConfig noCheck = Config();
  noCheck.no_check = true;
  // With a wrong secret a check would be refused with 403, so a successful init shows that
  // no_check really skips the request.
  noCheck.secret_key = "wrong";
  ZorbAL unchecked(store_.bucket(), perf_);
  EXPECT_TRUE(unchecked.init(noCheck).ok());
  EXPECT_EQ(Count("listobjects"), 0);
}

TEST_F(ZorbALTest, InitFailsWithTheReplyDumpOfARefusal) {
  // One retry is allowed, so the single request counted below comes from the refusal being final
  // and not from the limit.
  StorageConfig c = Config(1);
  c.secret_key = "wrong";
  ZorbAL::Options o;
  o.sleep = [this](Nanos d) { waits_.push_back(d); };
  ZorbAL al(store_.bucket(), perf_, o);
  Error err = al.init(c);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(Count("listobjects", 403), 1);  // asking again would be refused again
  EXPECT_TRUE(waits_.empty());
  EXPECT_TRUE(err.message().starts_with("HTTP/1.1 403\n")) << err.message();
  EXPECT_TRUE(Logged("ERROR mount init Remote response code is 403 - Forbidden not 2xx"));
}

TEST_F(ZorbALTest, HeadFileReadsTheObjectsMetadata) {
  StorageConfig c = Config();
  // The class set in the configuration is what Put stores the objects with; the head request below
  // reads it back.
  c.storage_class = "IA";
  auto al = Make(c);
  ASSERT_TRUE(Put(*al, "a/f.txt", "hello",
                  {{"X-Zorb-Meta-Fsuid", "1000"},
                   {"X-Zorb-Meta-Fsperm", "420"},
                   {"X-Zorb-Meta-Fsgid", "abc"}})
                  .ok());
  ASSERT_TRUE(Put(*al, "a/", "").ok());
  // 2147484141 is 2^31 + 493. With this mode "x" is reported as a directory although its key has
  // no trailing slash, while "a/" needs no mode for that.
  ASSERT_TRUE(Put(*al, "x", "", {{"X-Zorb-Meta-Fsperm", "2147484141"}}).ok());

  HeadFileRequest head{"a/f.txt"};
  auto h = al->headFile(head);
  ASSERT_TRUE(h.ok()) << h.err.message();
  const ObjectInfo& i = h.value.info;
  EXPECT_EQ(i.key, "a/f.txt");
  EXPECT_EQ(i.size, 5u);
  EXPECT_EQ(i.uid, 1000u);
  EXPECT_EQ(i.mode, 420u);
  // An unparsable gid is logged and left unset; the call still succeeds, and the other fields are
  // filled in.
  EXPECT_FALSE(i.gid);
  EXPECT_TRUE(Logged("ERROR HeadFile parse Gid error: strconv.ParseUint: parsing \"abc\""));
  EXPECT_EQ(i.metadata.at("X-Zorb-Meta-Fsperm"), "420");
  EXPECT_EQ(i.storage_class, "IA");
  EXPECT_LT(std::chrono::system_clock::now() - i.mtime, 1min);
  EXPECT_GT(i.ctime, TimePoint());
  EXPECT_FALSE(h.value.isDir);

  HeadFileRequest dir{"a/"}, flagged{"x"};
  EXPECT_TRUE(al->headFile(dir).value.isDir);
  EXPECT_TRUE(al->headFile(flagged).value.isDir);
  EXPECT_EQ(Count("head"), 3);
  EXPECT_TRUE(waits().empty());
}

TEST_F(ZorbALTest, HeadFileMapsMissingAndRefusedWithoutRetrying) {
  // Three retries are allowed, so the single requests for the 404 and the 403 show that both
  // answers are final.
  auto al = Make(3);
  HeadFileRequest missing{"none"};
  EXPECT_EQ(al->headFile(missing).err, ErrENOENT);
  EXPECT_EQ(Count("head"), 1);
  EXPECT_TRUE(Logged("DEBUG headFile none error: Remote response code is 404 - Not Found"));

  ASSERT_TRUE(Put(*al, "k", "v").ok());
  Fault("head:status=403,count=1");
  HeadFileRequest refused{"k"};
  EXPECT_EQ(al->headFile(refused).err, SysError(EPERM));
  EXPECT_EQ(Count("head"), 2);

  Fault("head:status=500,count=2");
  HeadFileRequest flaky{"k"};
  EXPECT_TRUE(al->headFile(flaky).ok());
  // The count goes from 2 to 5: two answers of 500, then the success. The waits grow by 500ms with
  // each retry.
  EXPECT_EQ(Count("head"), 5);
  EXPECT_EQ(waits(), (Waits{500ms, 1000ms}));
}

TEST_F(ZorbALTest, UnreachableStoreGetsRetryPlusOneAttempts) {
  auto al = Make(1);
  // A stopped store can no longer be asked for its counters, so the attempts are taken from the
  // client's own statistics.
  const uint64_t before = al->client()->stats().requests;
  ASSERT_TRUE(store_.Stop().ok());
  HeadFileRequest head{"k"};
  Error err = al->headFile(head).err;
  EXPECT_FALSE(err.ok());
  // An unreachable store must not look like a missing file, or a caller could conclude that the
  // object does not exist.
  EXPECT_NE(err, ErrENOENT);
  EXPECT_EQ(waits(), (Waits{500ms}));  // a wait comes before the retry, none after the last
  EXPECT_EQ(al->client()->stats().requests - before, 2u);
}

TEST_F(ZorbALTest, PutBlobSendsTheBodyWholeOnEveryAttempt) {
  StorageConfig c = Config(2);
  auto al = Make(c);
  Fault("put:status=500,count=1");
  const std::string data = Pattern(5000);
  // This reader cannot be rewound, so the second attempt can only send the full body if putBlob
  // kept the bytes of the first pass.
  TrickleReader body(data);
  PutBlobRequest req{&body, "t.bin", {}};
  auto r = al->putBlob(req);
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(Count("put", 500), 1);
  EXPECT_EQ(Count("put", 200), 1);
  // 5000 / 7 is 714 full reads giving 4998 bytes, then one read of 2 bytes and one of 0: 716 in
  // all. A second pass over the body would raise the number.
  EXPECT_EQ(body.reads(), 5000 / 7 + 2);  // read once, to its end
  EXPECT_EQ(r.value.etag, WholeObjectEtag(data));
  EXPECT_EQ(Get(*al, "t.bin", 0, 5000).value, data);
  EXPECT_TRUE(Logged("INFO putBlob t.bin with mimeType application/octet-stream"));
  EXPECT_TRUE(Logged("ERROR put_blob Remote response code is 500"));
  HeadFileRequest head{"t.bin"};
  // The configuration names no class here, and the object ends up as STANDARD.
  EXPECT_EQ(al->headFile(head).value.info.storage_class, "STANDARD");

  // A refusal that asking again cannot change ends the call at once.
  Fault("put:status=400");
  auto failed = Put(*al, "u", "x");
  // rfind with position 0 can match only at the start, so the comparison with 0 means "begins
  // with"; the rest of the message is left open.
  EXPECT_EQ(failed.err.message().rfind("Remote response code is 400", 0), 0u);
  EXPECT_EQ(Count("put", 400), 1);
}

TEST_F(ZorbALTest, MultipartUpload) {
  StorageConfig c = Config(1);
  c.storage_class = "IA";
  auto al = Make(c);
  InitMPutRequest init{"big.bin"};
  auto started = al->initMPut(init);
  ASSERT_TRUE(started.ok()) << started.err.message();
  auto stat = started.value.stat;
  EXPECT_EQ(stat->partSize, kBlk);
  EXPECT_FALSE(stat->mputId.empty());
  EXPECT_EQ(Samples(kPerfOSMPutInit), 1u);

  // p1 is the last 10 bytes of a 1034-byte pattern, so p0 + p1 is again one unbroken pattern.
  const std::string p0 = Pattern(kBlk), p1 = Pattern(kBlk + 10).substr(kBlk);
  // 100 bytes in a buffer of capacity 4096, not marked as last: it is the length that is held
  // against the part size of 1024, not the capacity.
  MPutUploadRequest shortPart{stat, 0, PartData{std::string_view(p0).substr(0, 100), 4096, false},
                              "big.bin"};
  auto refused = al->mputUpload(shortPart);
  // A part that is too short is reported through partSizeErr in a successful result, not as an
  // error. It is caught before sending, hence no request and no perf sample.
  ASSERT_TRUE(refused.ok());
  EXPECT_TRUE(refused.value.partSizeErr);
  EXPECT_EQ(Count("mppart"), 0);
  EXPECT_EQ(Samples(kPerfOSMPutUpload), 0u);
  EXPECT_TRUE(
      Logged(fmt::format("mput id={} part=0 not last part, but buffer size is "
                         "100(cap:4096) < PartSize:{}, key:big.bin",
                         stat->mputId, kBlk)));

  Fault("mppart:status=500,count=1");
  MPutUploadRequest part0{stat, 0, PartData{p0, p0.size(), false}, "big.bin"};
  auto up0 = al->mputUpload(part0);
  ASSERT_TRUE(up0.ok()) << up0.err.message();
  EXPECT_EQ(up0.value.etags, PartEtags(p0));
  // The first attempt gets the injected 500, and the one allowed retry succeeds.
  EXPECT_EQ(Count("mppart"), 2);
  EXPECT_EQ(Samples(kPerfOSMPutUpload), 2u);  // failed attempts are timed too

  // Marked as last, this part may be 10 bytes long although the part size is 1024.
  MPutUploadRequest part1{stat, 1, PartData{p1, p1.size(), true}, "big.bin"};
  ASSERT_TRUE(al->mputUpload(part1).ok());
  MPutFinishRequest fin{stat};
  ASSERT_TRUE(al->mputFinish(fin).ok());
  EXPECT_EQ(Samples(kPerfOSMPutFinish), 1u);
  // 4096 bytes are asked for, but the object has 1034, so extra bytes at its end would be noticed
  // too.
  EXPECT_EQ(Get(*al, "big.bin", 0, 4 * kBlk).value, p0 + p1);
  HeadFileRequest head{"big.bin"};
  EXPECT_EQ(al->headFile(head).value.info.storage_class, "IA");

  MPutUploadRequest noData{stat, 2, std::nullopt, "big.bin"};
  EXPECT_FALSE(al->mputUpload(noData).ok());
  // A null stat is answered with an error of its own instead of being dereferenced.
  MPutFinishRequest none{nullptr};
  EXPECT_EQ(al->mputFinish(none).err.message(), "mput not init");
}

TEST_F(ZorbALTest, MultipartFinishAndAbortFailures) {
  auto al = Make(1);
  InitMPutRequest init{"m"};
  auto stat = al->initMPut(init).value.stat;
  ASSERT_TRUE(stat);
  Fault("mpfinish:status=500");
  MPutFinishRequest fin{stat};
  EXPECT_FALSE(al->mputFinish(fin).ok());
  // The fault has no count and hits every attempt: the first one and the single retry.
  EXPECT_EQ(Count("mpfinish"), 2);
  EXPECT_EQ(Samples(kPerfOSMPutFinish), 2u);  // successful or not
  ASSERT_TRUE(store_.ClearFaults().ok());
  // A failed finish leaves the upload in place, so the same stat can still be aborted.
  MPutAbortRequest abort{stat};
  EXPECT_TRUE(al->mputAbort(abort).ok());
  EXPECT_EQ(Count("mpabort"), 1);

  Fault("mpinit:status=503");
  InitMPutRequest failing{"n"};
  EXPECT_FALSE(al->initMPut(failing).ok());
  // One request from the successful start at the top, two from the failing one.
  EXPECT_EQ(Count("mpinit"), 1 + 2);
  EXPECT_TRUE(Logged("ERROR init mput n Remote response code is 503"));
}

TEST_F(ZorbALTest, GetBlobReadsTheRangeAsked) {
  auto al = Make(2);
  const std::string data = Pattern(10000);
  ASSERT_TRUE(Put(*al, "r.bin", data).ok());
  EXPECT_EQ(Get(*al, "r.bin", 0, 4096).value, data.substr(0, 4096));
  EXPECT_EQ(Get(*al, "r.bin", 5000, 100).value, data.substr(5000, 100));
  // Two successful reads, two samples; the upload before them does not count as a read.
  EXPECT_EQ(Samples(kPerfOSRead), 2u);
  EXPECT_TRUE(Logged("DEBUG getblob 5000~100"));

  Fault("get:status=503,count=1");
  // Here opening the object fails, before any byte of the body. The retry carries the same range,
  // so the result is still bytes 1 and 2.
  EXPECT_EQ(Get(*al, "r.bin", 1, 2).value, data.substr(1, 2));
  EXPECT_TRUE(Logged("INFO getBlob r.bin retry:1 "));
  EXPECT_EQ(waits(), (Waits{500ms}));
}

TEST_F(ZorbALTest, GetBlobRetriesByTheOneRuleAndAMissingKeyIsFinal) {
  // Each row gives the allowed retries, the fault, the start of the error text, and the requests
  // and waits expected. 403, 400 and a missing key end the call after one request; 503, 429 and
  // 408 use up all retries, so 503 with retry 2 makes three requests.
  struct Case {
    int retry;
    std::string fault;  // empty: the key is missing
    std::string want;   // the error's text
    int requests;
    Waits waits;
  } cases[] = {
      {2, "", ErrENOENT.message(), 1, {}},
      {2, "get:status=403", SysError(EPERM).message(), 1, {}},
      {2, "get:status=400", "Remote response code is 400", 1, {}},
      {2, "get:status=503", "Remote response code is 503", 3, {500ms, 1000ms}},
      {1, "get:status=429", "Remote response code is 429", 2, {500ms}},
      {1, "get:status=408", "Remote response code is 408", 2, {500ms}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    // A new backend per row, on the same store and the same perf_, because the retry limit is part
    // of the configuration.
    auto al = Make(c.retry);
    ASSERT_TRUE(Put(*al, "there", "x").ok());
    if (!c.fault.empty()) Fault(c.fault);
    Reset();
    auto r = Get(*al, c.fault.empty() ? "missing" : "there", 0, 1);
    EXPECT_EQ(r.err.message().rfind(c.want, 0), 0u) << r.err.message();
    EXPECT_EQ(Count("get"), c.requests);
    EXPECT_EQ(waits(), c.waits);
    ASSERT_TRUE(store_.ClearFaults().ok());
  }
  // None of the failed reads above was sampled, unlike the multipart operations, which time failed
  // attempts as well.
  EXPECT_EQ(Samples(kPerfOSRead), 0u);

  auto al = Make(1);
  ASSERT_TRUE(store_.Stop().ok());
  auto down = Get(*al, "there", 0, 1);
  EXPECT_FALSE(down.ok());
  EXPECT_TRUE(Logged("ERROR getBlob Error: "));
  // The signed URL in the transport error keeps no signature.
  EXPECT_NE(down.err.message().find("Signature=REDACTED&"), std::string::npos)
      << down.err.message();
  // The first text is contained in the second, so the counts agree only if no log line holds a
  // signature that was not replaced.
  EXPECT_EQ(log_.Count("Signature="), log_.Count("Signature=REDACTED"));
}

// A body cut off, stalled or short is asked for again from the first byte not received,
// within the call's retries; the bytes come out whole and in order.
TEST_F(ZorbALTest, CutOffBodiesResumeWhereTheyStopped) {
  StorageConfig c = Config(3);
  // Much shorter than the stalls injected below, so the client gives up on a silent body and asks
  // again instead of waiting for the store to go on.
  c.stall_timeout = 200ms;
  auto al = Make(c);
  const std::string data = Pattern(100000);
  ASSERT_TRUE(Put(*al, "r.bin", data).ok());
  for (const char* fault : {"get:reset,after=1000,count=2", "get:short,after=50000,count=1",
                            "get:stall=5000,after=30000,count=1", "get:stall=5000,count=1"}) {
    SCOPED_TRACE(fault);
    Fault(fault);
    // The fault armed above survives this, and its limited count is used up within the round, so
    // nothing carries over to the next one.
    Reset();
    // The range starts at 10, so a resumed request must add the bytes already received to that
    // offset; counting from 0 would give shifted data.
    auto r = Get(*al, "r.bin", 10, 99990);
    ASSERT_TRUE(r.ok()) << r.err.message();
    EXPECT_TRUE(r.value == data.substr(10));
    // Each cut costs one more request: two cuts make three, one cut makes two.
    EXPECT_EQ(Count("get"), std::string(fault).find("count=2") != std::string::npos ? 3 : 2);
  }
  // Cut every time: the retries run out and the read fails, after retry + 1 requests.
  Fault("get:reset,after=100");
  Reset();
  EXPECT_FALSE(Get(*al, "r.bin", 0, 100000).ok());
  // Each attempt brings another 100 bytes, but progress does not renew the allowance: 3 retries
  // still mean 4 requests for the whole body.
  EXPECT_EQ(Count("get"), 4);
  EXPECT_EQ(waits(), (Waits{500ms, 1000ms, 1500ms}));
  // A failed open counts among them: the body's retries take the call's next waits.
  ASSERT_TRUE(store_.ClearFaults().ok());
  // This fault takes the first request. The three requests left are cut after 100 bytes each,
  // which again makes four.
  Fault("get:status=503,count=1");
  Fault("get:reset,after=100");
  Reset();
  EXPECT_FALSE(Get(*al, "r.bin", 0, 100000).ok());
  EXPECT_EQ(Count("get"), 4);
  EXPECT_EQ(waits(), (Waits{500ms, 1000ms, 1500ms}));
}

// A resumed body must come from the version the read began on; a replaced object is
// ESTALE, never a mix of two versions.
TEST_F(ZorbALTest, AResumedBodyOfAnotherVersionIsStale) {
  auto al = Make(3);
  // Both versions are 10000 bytes long and differ at every position, so the size cannot tell them
  // apart and a mix would be visible.
  const std::string v1 = Pattern(10000), v2 = Pattern(10001).substr(1);
  ASSERT_TRUE(Put(*al, "v.bin", v1).ok());
  Fault("get:reset,after=100,count=1");
  GetBlobRequest req{0, 10000, "v.bin"};
  Result<GetBlobReply> r = al->getBlob(req);
  ASSERT_TRUE(r.ok());
  std::string head(50, '\0');
  // These 50 bytes lie before the cut at 100, so they come from the first version without a
  // resume.
  ASSERT_EQ(r.value.body->Read(head.data(), 50).value, 50u);
  ASSERT_TRUE(Put(*al, "v.bin", v2).ok());
  std::string rest(9950, '\0');
  // This read runs into the cut and needs a second request, which now meets the second version.
  // The call returns the error, not the bytes left of the first.
  EXPECT_EQ(r.value.body->Read(rest.data(), rest.size()).err, SysError(ESTALE));
}

// An upload whose every answer was lost stored the body all the same: the store holding the
// ETag of these bytes makes it a success.
TEST_F(ZorbALTest, AnUploadWhoseAnswersWereLostChecksTheStore) {
  auto al = Make(1);
  Fault("put:drop,count=8");  // every attempt, and libcurl's own resends
  const std::string data = Pattern(5000);
  auto r = Put(*al, "lost.bin", data);
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.value.etag, WholeObjectEtag(data));
  EXPECT_TRUE(Logged("putBlob lost.bin: stored by an attempt whose answer was lost"));
  // Some of the eight drops may be unused and would otherwise hit the next upload.
  ASSERT_TRUE(store_.ClearFaults().ok());
  // Someone else's bytes under the key are no proof.
  ASSERT_TRUE(Put(*al, "other.bin", "theirs").ok());
  Fault("put:reset,after=10,key=other.bin");
  // The key exists, but its ETag is that of "theirs" and not of the data sent, so the upload stays
  // a failure.
  EXPECT_FALSE(Put(*al, "other.bin", data).ok());
}

// A reply that does not parse is an error of the call, at once: asking again gives the same.
TEST_F(ZorbALTest, UnparsableRepliesAreInputOutputErrors) {
  auto al = Make(3);
  ASSERT_TRUE(Put(*al, "k", "v").ok());
  // The first length is 2^64, one more than an unsigned 64-bit number can hold; the second is far
  // larger; the last header is not a date.
  for (const char* fault :
       {"head:header=Content-Length:18446744073709551616",
        "head:header=Content-Length:100000000000000000000000", "head:header=Last-Modified:soon"}) {
    SCOPED_TRACE(fault);
    Fault(fault);
    Reset();
    HeadFileRequest head{"k"};
    EXPECT_EQ(al->headFile(head).err, ErrEIO);
    // Three retries were allowed, yet only one request went out.
    EXPECT_EQ(Count("head"), 1);
    ASSERT_TRUE(store_.ClearFaults().ok());
  }
}

// The completion's answer is lost after the store completed the upload: the retry finds no
// upload, and the object with the ETag these parts make shows that the call succeeded.
TEST(ZorbALLostAnswerTest, ACompletionWhoseAnswerWasLostSucceeds) {
  // This store runs without the small part size of the fixture, so the parts below are 4 MiB.
  testing::StoreProcess store;
  ASSERT_TRUE(store.ok()) << store.error().message();
  Perf perf;
  ZorbAL::Options o;
  o.sleep = [](Nanos) {};
  ZorbAL al(store.bucket(), perf, o);
  StorageConfig c;
  c.access_key = store.access_key();
  c.secret_key = store.secret_key();
  c.endpoint = store.endpoint();
  c.retry = 2;
  ASSERT_TRUE(al.init(c).ok());
  // Starts an upload and sends a 4 MiB part and a short last one. Finishing is left to the caller,
  // so that each case can arm its fault in between.
  auto upload = [&](const std::string& key, const std::string& tail) {
    InitMPutRequest init{key};
    auto stat = al.initMPut(init).value.stat;
    const std::string p0(4 << 20, 'a');
    MPutUploadRequest part0{stat, 0, PartData{p0, p0.size(), false}, key};
    MPutUploadRequest part1{stat, 1, PartData{tail, tail.size(), true}, key};
    EXPECT_TRUE(al.mputUpload(part0).ok() && al.mputUpload(part1).ok());
    return stat;
  };
  auto stat = upload("big", "tail");
  ASSERT_TRUE(store.AddFault("mpfinish:drop,count=1").ok());
  MPutFinishRequest fin{stat};
  EXPECT_TRUE(al.mputFinish(fin).ok());
  EXPECT_EQ(store.Count("mpfinish").value, 2);  // the lost one, then the 404
  EXPECT_EQ(store.Count("mpfinish", 404).value, 1);
  HeadFileRequest head{"big"};
  // 4194304 bytes of the first part plus the 4 of "tail".
  EXPECT_EQ(al.headFile(head).value.info.size, (4u << 20) + 4);

  // Another object under the key (written by someone else meanwhile) is no proof: a
  // completion that did not happen stays a failure.
  auto other = upload("big2", "mine");
  std::string theirs = "theirs";
  BytesReader body(theirs);
  PutBlobRequest put{&body, "big2", {}};
  ASSERT_TRUE(al.putBlob(put).ok());
  // The injected 404 looks like the answer after a lost completion, but the object under the key
  // has another ETag than these parts would give.
  ASSERT_TRUE(store.AddFault("mpfinish:status=404,key=big2").ok());
  MPutFinishRequest fin2{other};
  EXPECT_FALSE(al.mputFinish(fin2).ok());
  // A refusal that cannot change (400 InvalidPart) is not asked again.
  ASSERT_TRUE(store.ClearFaults().ok());
  // Clears the finish requests of the cases above, so the count of 1 below belongs to this upload
  // alone.
  ASSERT_TRUE(store.ResetStats().ok());
  auto bad = upload("big3", "x");
  ASSERT_TRUE(store.AddFault("mpfinish:status=400").ok());
  MPutFinishRequest fin3{bad};
  EXPECT_EQ(al.mputFinish(fin3).err.message().rfind("Remote response code is 400", 0), 0u);
  EXPECT_EQ(store.Count("mpfinish").value, 1);
}

TEST_F(ZorbALTest, DeleteRetriesAndALostAnswerIsTheDeletion) {
  auto al = Make(3);
  ASSERT_TRUE(Put(*al, "d", "x").ok());
  DeleteBlobRequest del{"d"};
  EXPECT_TRUE(al->deleteBlob(del).ok());
  // Here the very first attempt finds nothing, and that is reported as ENOENT. After a lost
  // answer, as at the end of this test, the same 404 counts as success.
  EXPECT_EQ(al->deleteBlob(del).err, ErrENOENT);
  ASSERT_TRUE(Put(*al, "d", "x").ok());
  Fault("delete:status=403,count=1");
  EXPECT_EQ(al->deleteBlob(del).err, SysError(EPERM));
  // One request each for the deletion, the missing key and the refusal, although three retries
  // were allowed.
  EXPECT_EQ(Count("delete"), 3);
  EXPECT_TRUE(waits().empty());
  Fault("delete:status=500,count=1");
  EXPECT_TRUE(al->deleteBlob(del).ok());
  // Two more requests: the 500 and the retry that deletes.
  EXPECT_EQ(Count("delete"), 5);
  EXPECT_EQ(waits(), (Waits{500ms}));
  // The store deletes, the answer is lost, and the retry finds nothing: that is success.
  // (Two drops: libcurl resends once by itself on a fresh connection.)
  ASSERT_TRUE(Put(*al, "d", "x").ok());
  // The waits and counts from above would otherwise be mixed into this case.
  Reset();
  Fault("delete:drop,count=2");
  EXPECT_TRUE(al->deleteBlob(del).ok());
  EXPECT_EQ(Count("delete", 404), 1);
  EXPECT_TRUE(Logged("INFO deleteBlob d"));
}

TEST_F(ZorbALTest, RenameMovesReplacesAndTakesAMissingSourceAsDone) {
  auto al = Make(1);
  ASSERT_TRUE(Put(*al, "src", "new").ok());
  ASSERT_TRUE(Put(*al, "dst", "old").ok());
  RenameRequest mv{"src", "dst"};
  ASSERT_TRUE(al->rename(mv).ok());
  // The target existed before; reading back "new" shows that it was replaced.
  EXPECT_EQ(Get(*al, "dst", 0, 10).value, "new");
  HeadFileRequest gone{"src"};
  EXPECT_EQ(al->headFile(gone).err, ErrENOENT);
  EXPECT_EQ(Samples(kPerfOSRename), 1u);
  EXPECT_TRUE(Logged("INFO renameFile src -> dst"));

  RenameRequest missing{"nothing", "dst2"};
  EXPECT_TRUE(al->rename(missing).ok());
  // A missing source is taken as success but adds no sample, so the number stays at 1.
  EXPECT_EQ(Samples(kPerfOSRename), 1u);

  Fault("rename:status=500,count=1");
  RenameRequest back{"dst", "src"};
  EXPECT_TRUE(al->rename(back).ok());
  // One request for the first rename, one for the missing source, and two for the one that met a
  // 500.
  EXPECT_EQ(Count("rename"), 4);
  EXPECT_EQ(waits(), (Waits{500ms}));
}

TEST_F(ZorbALTest, RestoreIsOneRequestAndConflictCountsAsDone) {
  auto al = Make(3);
  ASSERT_TRUE(Put(*al, "plain", "x").ok());
  RestoreRequest readable{"plain"};  // the store answers 409: readable already
  EXPECT_TRUE(al->restore(readable).ok());
  EXPECT_EQ(Count("restore", 409), 1);
  // The archive class is passed as a header in the metadata, since the configuration of this
  // backend sets none.
  ASSERT_TRUE(Put(*al, "cold", "x", {{"X-Zorb-Storage-Class", "ARCHIVE"}}).ok());
  RestoreRequest cold{"cold"};
  EXPECT_TRUE(al->restore(cold).ok());
  RestoreRequest missing{"none"};
  EXPECT_EQ(al->restore(missing).err, ErrENOENT);
  Fault("restore:status=403,count=1");
  EXPECT_EQ(al->restore(cold).err, SysError(EPERM));
  // One request for each of the four calls, the failed ones included: restore does not use the
  // three retries.
  EXPECT_EQ(Count("restore"), 4);
  EXPECT_TRUE(Logged("ERROR restore error: Remote response code is 404"));
}

TEST_F(ZorbALTest, ListingsPageThroughTheStore) {
  auto al = Make(1);
  for (const char* k : {"d/", "d/a", "d/b/", "d/b/c", "d/b/e", "d/x", "d/x/1", "e"}) {
    ASSERT_TRUE(Put(*al, k, "12", {{"X-Zorb-Meta-Fsperm", "420"}}).ok());
  }
  std::vector<std::string> names;
  std::string marker;
  int pages = 0;
  // Asks for two entries at a time and feeds each page's marker into the next request. The limit
  // of 10 ends the loop should the marker stop advancing.
  do {
    ListObjectsRequest req{"/", "d/", 2, marker, std::nullopt};
    auto r = al->listObjects(req);
    ASSERT_TRUE(r.ok()) << r.err.message();
    for (const auto& o : r.value.objects) names.push_back(o.key);
    // Prefixes are added after the objects of their page, which is why "d/x" precedes "P:d/b/" in
    // the expected list.
    for (const auto& p : r.value.commonPrefixes) names.push_back("P:" + p);
    for (const auto& o : r.value.objects) EXPECT_EQ(o.mode, 420u);
    marker = r.value.isTrunc ? r.value.marker : "";
    ++pages;
  } while (!marker.empty() && pages < 10);
  // Pages [d/ d/a] [d/b/ d/x] [d/x/]: "d/x" is hidden by "d/x/" only within one page.
  EXPECT_EQ(names, (std::vector<std::string>{"d/", "d/a", "d/x", "P:d/b/", "P:d/x/"}));
  EXPECT_EQ(Count("listobjects"), pages);

  ListObjectsRequest files{"/", "d/", 100, "", ListBackend::FileList};
  auto f = al->listObjects(files);
  ASSERT_TRUE(f.ok());
  // With this backend the prefixes come without their trailing slash, unlike the "d/b/" of the
  // pages above.
  EXPECT_EQ(f.value.commonPrefixes, (std::vector<std::string>{"d/b", "d/x"}));
  EXPECT_EQ(Count("list"), 1);

  ListFileTreeRequest tree{"d/", 100, ""};
  auto t = al->listFileTree(tree);
  ASSERT_TRUE(t.ok());
  // The empty name is the entry for "d/" itself.
  EXPECT_EQ(t.value.fTree.children.size(), 4u);  // "", a, b, x
  EXPECT_TRUE(Logged("DEBUG listobject by listproxy"));

  Fault("listobjects:status=500,count=1");
  ListObjectsRequest flaky{"", "d/", 100, "", std::nullopt};
  EXPECT_TRUE(al->listObjects(flaky).ok());
  EXPECT_TRUE(Logged("ERROR listObjects Remote response code is 500"));
}

TEST_F(ZorbALTest, OperationsRunInParallelOnOneBackend) {
  auto al = Make(1);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // Each key has a length of its own, from 100 to 179 bytes, so a reply that reached the
        // wrong thread shows in the size alone.
        std::string key = fmt::format("p/{}/{}", t, i), data = Pattern(100 + t * 10 + i);
        HeadFileRequest head{key};
        bool ok = Put(*al, key, data).ok() && al->headFile(head).value.info.size == data.size() &&
                  Get(*al, key, 0, static_cast<int64_t>(data.size())).value == data;
        if (!ok) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  ListObjectsRequest all{"", "p/", 1000, "", std::nullopt};
  // 8 threads with 10 keys each; the limit of 1000 fits them into one page.
  EXPECT_EQ(al->listObjects(all).value.objects.size(), 80u);
}

// The in-memory store that the layers above test against must page exactly like the real one.
TEST_F(ZorbALTest, MemAlListsLikeTheStore) {
  // The keys cover the awkward orders: "d/b-" sorts before "d/b/" because '-' comes before '/',
  // and "d/x" and "e" are both objects and the start of longer names.
  const std::vector<std::string> keys = {"d/",    "d/a",   "d/b-",    "d/b/",  "d/b/c",
                                         "d/b/e", "d/c",   "d/x",     "d/x/1", "d/x/y/z",
                                         "e",     "e/f/g", "space a", "z"};
  for (bool fileList : {false, true}) {
    StorageConfig c = Config();
    c.enable_get_file_list = fileList;
    auto real = Make(c);
    MemAl mem;
    ASSERT_TRUE(mem.init(c).ok());
    for (const auto& k : keys) {
      ASSERT_TRUE(Put(*real, k, "abc").ok());
      ASSERT_TRUE(Put(mem, k, "abc").ok());
    }
    for (std::string prefix : {"", "d/", "d/b/", "e/"}) {
      for (std::string delim : {"", "/"}) {
        for (uint32_t max : {1u, 2u, 3u, 100u}) {
          std::string marker;
          // With 14 keys, even one entry per page ends well before 30; the bound stops a marker
          // that does not move.
          for (int page = 0; page < 30; ++page) {
            SCOPED_TRACE(fmt::format("fileList={} prefix={} delim={} max={} page={}", fileList,
                                     prefix, delim, max, page));
            // Both backends get the same request. As the markers are compared on every page, the
            // real store's marker can drive both.
            ListObjectsRequest a{delim, prefix, max, marker, std::nullopt}, b = a;
            auto ra = real->listObjects(a);
            auto rb = mem.listObjects(b);
            ASSERT_TRUE(ra.ok() && rb.ok());
            std::vector<std::string> ka, kb;
            for (const auto& o : ra.value.objects) ka.push_back(o.key);
            for (const auto& o : rb.value.objects) kb.push_back(o.key);
            EXPECT_EQ(ka, kb);
            EXPECT_EQ(ra.value.commonPrefixes, rb.value.commonPrefixes);
            EXPECT_EQ(ra.value.isTrunc, rb.value.isTrunc);
            EXPECT_EQ(ra.value.marker, rb.value.marker);
            if (!ra.value.isTrunc) break;
            marker = ra.value.marker;
          }
        }
      }
      ListFileTreeRequest ta{prefix, 100, ""}, tb = ta;
      auto rta = real->listFileTree(ta);
      auto rtb = mem.listFileTree(tb);
      ASSERT_TRUE(rta.ok() && rtb.ok());
      std::vector<std::string> na, nb;
      for (const auto& [n, node] : rta.value.fTree.children) na.push_back(n);
      for (const auto& [n, node] : rtb.value.fTree.children) nb.push_back(n);
      EXPECT_EQ(na, nb) << prefix;
    }
    // Empties the bucket, which both rounds share, whereas MemAl is created anew in each.
    for (const auto& k : keys) {
      DeleteBlobRequest d{k};
      ASSERT_TRUE(real->deleteBlob(d).ok());
    }
  }
}

}  // namespace
}  // namespace veskfs
