// Python classes RemoteShard and SearchPlan: the two sides of a sharded search
// whose shards live in other processes (velmor_kadit.ray drives them). Every
// argument and result that crosses processes is bytes.
#include "search/remote_shards.h"

#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "eccs/eccs_file.h"
#include "python/values.h"

namespace vk::py {
namespace {

// Borrows the bytes without copying, so the span is good only while `b` lives. The wrappers below
// take their buffers by value, which keeps the storage alive until the call into the search code
// returns.
std::span<const std::uint8_t> view(const bind::Bytes& b) {
  return {reinterpret_cast<const std::uint8_t*>(b.data.data()), b.data.size()};
}

bind::Bytes to_bytes(const std::vector<std::uint8_t>& v) {
  return bind::Bytes{std::string(reinterpret_cast<const char*>(v.data()), v.size())};
}

// One span per buffer in the same order, empty buffers included, because the receiver tells shards
// or slices apart by position. The spans point into `list`, which must outlive them unchanged.
std::vector<std::span<const std::uint8_t>> views(const std::vector<bind::Bytes>& list) {
  std::vector<std::span<const std::uint8_t>> out;
  out.reserve(list.size());
  for (const bind::Bytes& b : list) out.push_back(view(b));
  return out;
}

std::vector<std::string> texts(std::span<const Instr32> instrs) {
  std::vector<std::string> out;
  out.reserve(instrs.size());
  for (const Instr32 i : instrs) out.push_back(i.text());
  return out;
}

// Compares at 64 bits before narrowing. An nqubits of 4294967299 (2^32 + 3) therefore raises
// ValueError instead of wrapping to 3 in the cast.
unsigned count_arg(std::uint64_t v, const char* name, std::uint64_t most) {
  if (v > most) bind::raise(PyExc_ValueError, std::string(name) + " must be at most " + std::to_string(most));
  return static_cast<unsigned>(v);
}

// ---- RemoteShard ----

RemoteShard make_shard(std::vector<std::string> gates, std::uint64_t nqubits, bind::Bytes seed, std::uint64_t shard,
                       std::uint64_t shards) {
  // Both checks run on the 64-bit values, so the casts to unsigned below lose nothing. With shards
  // = 4 the valid shard numbers are 0 to 3; shards = 0 is rejected here, before the comparison
  // with shard.
  if (shards < 1 || shards > 1024) bind::raise(PyExc_ValueError, "shards must be between 1 and 1024");
  if (shard >= shards) bind::raise(PyExc_ValueError, "shard must be below shards");
  return RemoteShard(gates, count_arg(nqubits, "nqubits", 8), view(seed), static_cast<unsigned>(shard),
                     static_cast<unsigned>(shards));
}

std::vector<std::string> shard_instructions(const RemoteShard& s) { return texts(s.instrs()); }

// Reads only the shard's evaluator and instruction list, never its classes, so any shard can
// evaluate any slice of a batch. `first` counts from the start of the batch here, whereas
// shard_admit takes the `first` that plan_take returned with the batch.
std::tuple<std::vector<bind::Bytes>, bind::Bytes> shard_evaluate(const RemoteShard& s, bind::Bytes batch,
                                                                 std::uint64_t length, std::uint64_t first,
                                                                 std::uint64_t count, std::uint64_t shards) {
  EvaluatedSlice r =
      evaluate_slice(s.evaluator(), s.instrs(), view(batch), length, first, count, count_arg(shards, "shards", 1024));
  // Buffer i holds what is bound for shard i. The copy keeps that order and keeps empty buffers,
  // so the caller can route by index alone.
  std::vector<bind::Bytes> records;
  records.reserve(r.records.size());
  for (const std::vector<std::uint8_t>& v : r.records) records.push_back(to_bytes(v));
  return {std::move(records), to_bytes(r.pairs)};
}

// Takes the bytes returned by plan_settle. Every shard needs the same announcement, including
// shards that created no class in the batch, and needs it before the next batch is worked on.
void shard_extend_queue(RemoteShard& s, bind::Bytes announced) { s.extend_queue(view(announced)); }

// `records` holds this shard's buffer from each evaluated slice, with the slices in ascending
// order of position. `batch`, `length` and `first` are those of the plan_take that the slices came
// from. The result becomes this shard's entry in the `created` list of plan_settle.
bind::Bytes shard_admit(RemoteShard& s, bind::Bytes batch, std::uint64_t length, std::uint64_t first,
                        std::vector<bind::Bytes> records) {
  // `parts` only refers to `records`, so both stay in scope until admit has returned.
  const std::vector<std::span<const std::uint8_t>> parts = views(records);
  return to_bytes(s.admit(view(batch), length, first, parts));
}

bind::Bytes shard_queue_batch(const RemoteShard& s, std::uint64_t first, std::uint64_t count, std::uint64_t length) {
  return to_bytes(s.queue_batch(first, count, length));
}

std::uint64_t shard_classes(const RemoteShard& s) { return s.num_classes(); }
std::uint64_t shard_memory(const RemoteShard& s) { return s.memory_bytes(); }
bind::Bytes shard_simplify(RemoteShard& s) {
  // Declared outside the block so that the serialized form outlives `e`. At most two of the three
  // forms exist together here: the classes with `v`, then `v` with the returned bytes.
  std::vector<std::uint8_t> v;
  {
    const ECCs e = s.simplify_and_clear();  // gone before the bytes are copied
    v = eccs_to_bytes(e);
  }
  return to_bytes(v);
}
// First step of the streamed path, followed by repeated shard_take calls. Since this empties the
// map, the caller reads num_classes beforehand to get the total that ClassMerge asks for.
void shard_simplify_kept(RemoteShard& s) { s.simplify(); }
// Each call moves on through the kept classes, and its result can go straight to ClassMerge.feed.
// The run without classes that comes after the last one is also what tells the merge that this
// part has ended.
bind::Bytes shard_take(RemoteShard& s, std::uint64_t n) { return to_bytes(s.take(n)); }

// ---- SearchPlan ----

SearchPlan make_plan(std::vector<std::string> gates, std::uint64_t nqubits, std::uint64_t max_size) {
  // The limit of 8 qubits is the one make_shard applies. Gates and nqubits must be the same here
  // and in every shard, as batches made by the plan are evaluated against the shards' own
  // instruction lists.
  return SearchPlan(gates, count_arg(nqubits, "nqubits", 8), max_size);
}

// Goes through the same `texts` helper as shard_instructions, so the driver's list and a shard's
// list can be compared entry by entry.
std::vector<std::string> plan_instructions(const SearchPlan& p) { return texts(p.instrs()); }

// An empty optional ends the driver's loop. Otherwise the batch has to go through evaluate, admit
// and plan_settle before the next one is taken.
std::optional<std::tuple<bind::Bytes, std::uint64_t, std::uint64_t, std::uint64_t>> plan_take(SearchPlan& p,
                                                                                              std::uint64_t max_nodes) {
  std::optional<SearchPlan::Batch> b = p.take(max_nodes);
  if (!b) return std::nullopt;
  // std::tuple deduces its element types from these expressions, so length and count are widened
  // to match the declared return type. The braces make the compiler reject a conversion that could
  // lose bits.
  return std::tuple{to_bytes(b->circuits), std::uint64_t{b->length}, b->first, std::uint64_t{b->count}};
}

// `created` has one buffer per shard and `pairs` one per evaluated slice, so the two lists may
// differ in length. Slices go in ascending order of position. The returned bytes are for
// extend_queue on every shard.
bind::Bytes plan_settle(SearchPlan& p, std::vector<bind::Bytes> created, std::vector<bind::Bytes> pairs) {
  const std::vector<std::span<const std::uint8_t>> c = views(created), q = views(pairs);
  return to_bytes(p.settle(c, q));
}

// Callers tell the three numbers apart by position only, so this order is part of the interface.
std::vector<std::uint64_t> plan_counters(const SearchPlan& p) {
  const SearchCounters& n = p.counters();
  return {n.explored, n.circs, n.circs_perm};
}

std::uint64_t plan_classes(const SearchPlan& p) { return p.num_classes(); }

// Merges whole parts in one go, so all decoded parts are in memory together. ClassMerge does the
// same job from short runs instead.
ECCs plan_merge(std::vector<bind::Bytes> parts) {
  std::vector<ECCs> decoded;
  decoded.reserve(parts.size());
  for (bind::Bytes& b : parts) {
    decoded.push_back(eccs_from_bytes(std::vector<std::uint8_t>(b.data.begin(), b.data.end())));
    // Swapping with a temporary frees the encoded buffer at once, where clear() would keep its
    // capacity. Encoded parts thus disappear one by one as the decoded ones build up.
    std::string().swap(b.data);
  }
  // Pointers are taken only after the last push_back, when the elements of `decoded` can no longer
  // move.
  std::vector<const ECCs*> ptrs;
  for (const ECCs& e : decoded) ptrs.push_back(&e);
  return merge_classes(ptrs);
}

// ---- ClassMerge ----

ClassMerge make_merge(std::uint64_t parts, std::uint64_t nqubits, std::uint64_t classes,
                      std::optional<bind::Path> postcard, std::optional<bool> keep_all) {
  if (parts < 1 || parts > 1024) bind::raise(PyExc_ValueError, "parts must be between 1 and 1024");
  // A postcard that is left out reaches ClassMerge as an empty path, and a keep_all that is left
  // out as true.
  return ClassMerge(parts, nqubits, classes, postcard ? postcard->value : std::string(), keep_all.value_or(true));
}
// Every part is fed once before the first merge_run. After that, only the part which merge_run
// asks for is fed.
void merge_feed(ClassMerge& m, std::uint64_t part, bind::Bytes run) { m.feed(part, view(run)); }
// The result is signed because -1 marks the end. With three parts, the caller feeds 0, 1 and 2 and
// calls this; if it returns 1, the caller feeds part 1 again, an empty run if nothing is left, and
// repeats until -1.
std::int64_t merge_run(ClassMerge& m) { return m.run(); }
std::uint64_t merge_circuits(const ClassMerge& m) { return m.circuits(); }
ECCs merge_result(ClassMerge& m) { return m.take_result(); }

}  // namespace

PyTypeObject* classmerge_type() {
  static bind::Class<ClassMerge> cls(
      "ClassMerge", "(parts, nqubits, classes, postcard=None, keep_all=True)",
      "Merges the runs of simplified classes that RemoteShard.take hands out, as they come, into one "
      "collection in the class order, writing the binary ECC file `postcard` on the way.\n\n"
      "`classes` is how many the parts hold in all. Without `keep_all` only the classes of two or more "
      "circuits are kept, each other class as an empty one in its place (so that indices, Quartz JSON "
      "and str are those of the whole). Used by velmor_kadit.ray.");
  // The names pair by position with the parameters of the wrapped function, leaving out the
  // leading object for methods. Reordering a wrapper's parameters means changing its name list and
  // signature text too.
  return cls.init<&make_merge>({"parts", "nqubits", "classes", "postcard", "keep_all"})
      .method<&merge_feed>("feed", {"part", "run"}, "($self, part, run)",
                           "The next run of classes of a part; a run of no classes ends the part.")
      .method<&merge_run>("run", {}, "($self)",
                          "Merges while every part that has not ended has classes; returns a part to feed next, "
                          "or -1 when all have ended (the file is then complete).")
      .method<&merge_circuits>("circuits", {}, "($self)", "Circuits merged so far.")
      .method<&merge_result>("take_result", {}, "($self)", "What was kept, once run() returned -1.")
      .type();
}

PyTypeObject* remoteshard_type() {
  static bind::Class<RemoteShard> cls(
      "RemoteShard", "(gates, nqubits, seed, shard, shards)",
      "One shard of a sharded search's class map, held in the process that admits its circuits.\n\n"
      "`gates` are display names (adjoints are added as by `generate`), `seed` the 32 bytes the "
      "evaluator is drawn from (the same in every process of one search). Used by velmor_kadit.ray; "
      "everything it takes and returns is bytes.");
  // A shard's classes leave it in one of two ways: simplify_and_clear returns them in one buffer
  // for SearchPlan.merge, while simplify and then take hands them out in runs for ClassMerge.
  return cls.init<&make_shard>({"gates", "nqubits", "seed", "shard", "shards"})
      .method<&shard_instructions>("instructions", {}, "($self)",
                                   "The instruction list of the search, as text, in its order.")
      .method<&shard_evaluate>("evaluate", {"batch", "length", "first", "count", "shards"},
                               "($self, batch, length, first, count, shards)",
                               "Evaluates the extensions of circuits [first, first + count) of a batch: one "
                               "buffer of records per shard, and the pair count of each circuit.")
      .method<&shard_extend_queue>("extend_queue", {"announced"}, "($self, announced)",
                                   "Adds the queue nodes a SearchPlan announced after a batch.")
      .method<&shard_admit>("admit", {"batch", "length", "first", "records"}, "($self, batch, length, first, records)",
                            "Admits the records routed to this shard (buffers in position order) and returns the "
                            "positions of the classes created.")
      .method<&shard_queue_batch>("queue_batch", {"first", "count", "length"}, "($self, first, count, length)",
                                  "The queued circuits [first, first + count), each of `length` instructions, as "
                                  "a batch (for a shard rebuilt after its process was lost).")
      .method<&shard_classes>("num_classes", {}, "($self)", "Number of classes the shard holds.")
      .method<&shard_memory>("memory_bytes", {}, "($self)", "Bytes taken by the shard's map.")
      .method<&shard_simplify>("simplify_and_clear", {}, "($self)",
                               "The shard's classes simplified, as the bytes of a binary ECC file; the map is "
                               "emptied.")
      .method<&shard_simplify_kept>("simplify", {}, "($self)",
                                    "Simplifies the shard's classes and keeps them for take(); the map is emptied.")
      .method<&shard_take>("take", {"n"}, "($self, n)",
                           "The next at most `n` simplified classes, as the bytes of a binary ECC file (no "
                           "classes once all were taken).")
      .type();
}

PyTypeObject* searchplan_type() {
  static bind::Class<SearchPlan> cls(
      "SearchPlan", "(gates, nqubits, max_size)",
      "The driver's side of a sharded search whose shards are RemoteShard objects: the queue, "
      "the counters and the progress lines. Used by velmor_kadit.ray.");
  // `merge` is static since plan_merge needs no plan, only the parts' bytes.
  return cls.init<&make_plan>({"gates", "nqubits", "max_size"})
      .method<&plan_instructions>("instructions", {}, "($self)",
                                  "The instruction list of the search, as text, in its order.")
      .method<&plan_take>("take", {"max_nodes"}, "($self, max_nodes)",
                          "The next batch (circuits, length, first, count) of at most `max_nodes` queued "
                          "circuits of one layer, or None when the search is done.")
      .method<&plan_settle>("settle", {"created", "pairs"}, "($self, created, pairs)",
                            "Settles the batch taken from the shards' created positions and the slices' pair "
                            "counts: reports its progress lines, queues its new classes and returns the queue "
                            "nodes to announce to every shard.")
      .method<&plan_counters>("counters", {}, "($self)", "[explored, circs, circs_perm] so far.")
      .method<&plan_classes>("num_classes", {}, "($self)", "Number of classes so far.")
      .static_method<&plan_merge>("merge", {"parts"}, "(parts)",
                                  "The shards' simplified classes (bytes of binary ECC files) merged into one "
                                  "collection in the class order.")
      .type();
}

}  // namespace vk::py
