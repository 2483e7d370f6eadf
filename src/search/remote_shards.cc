/*
 * Carries a breadth-first search over circuits whose class map is split by key among processes,
 * with byte buffers as the link between them. For a batch, SearchPlan::take hands out queued
 * circuits, evaluate_slice turns their one-instruction extensions into records, RemoteShard::admit
 * files these in the map, and SearchPlan::settle turns the created positions into the next layer.
 * The bytes settle returns must go through extend_queue on each shard before a batch of those
 * circuits is admitted, since driver and shards number the queue independently and have to agree.
 * After the last batch the shards simplify their classes, and merge_classes or ClassMerge joins
 * the sorted parts into one collection.
 */
#include "search/remote_shards.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>

#include "circ/gate.h"
#include "core/abort.h"
#include "core/hooks.h"
#include "core/rng.h"
#include "eccs/eccs_file.h"
#include "io/file.h"
#include "io/postcard.h"
#include "search/simplify.h"

namespace vk {

namespace {

// Counted in circuits explored over the whole search, so batch bounds do not shift the lines: with
// 350 explored before a batch, its node 50 is the one reported.
constexpr std::uint64_t kProgressPeriod = 400;

// The copy through memcpy is what permits unaligned reads: announced entries are 6 bytes long, so
// the second one's u32 starts at offset 6.
template <class T>
T load(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

template <class T>
void store(std::vector<std::uint8_t>& out, T v) {
  const std::size_t at = out.size();
  out.resize(at + sizeof(T));
  std::memcpy(out.data() + at, &v, sizeof(T));
}

// Base-128 varints, lowest group first.
void store_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  // The cast keeps the low 8 bits, with bit 7 forced on to say that more follows. 300 becomes
  // 0xAC, then 0x02.
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

// Reads a record buffer front to back; anything cut short or too wide aborts.
class RecordReader {
 public:
  explicit RecordReader(std::span<const std::uint8_t> buf) : p_(buf.data()), end_(buf.data() + buf.size()) {}
  bool done() const { return p_ == end_; }
  std::uint32_t varint32() {
    std::uint64_t v = 0;
    for (unsigned shift = 0;; shift += 7) {
      if (p_ == end_) abort_with("A record is cut short");
      const std::uint8_t b = *p_++;
      v |= std::uint64_t{b & 0x7Fu} << shift;
      if ((b & 0x80) == 0) break;
      // The fifth byte sits at shift 28 and must be the last one, which bounds the loop and keeps
      // the shift well within 64 bits.
      if (shift >= 28) abort_with("A record holds a number too wide for its field");
    }
    // Five groups carry 35 bits, so a five-byte number can still exceed 32 bits and is checked
    // before it is narrowed.
    if (v > 0xFFFFFFFFu) abort_with("A record holds a number too wide for its field");
    return static_cast<std::uint32_t>(v);
  }
  std::uint64_t u64() {
    // Compares the bytes left instead of forming p_ + 8, which could point past the end of the
    // buffer.
    if (end_ - p_ < 8) abort_with("A record is cut short");
    const std::uint64_t v = load<std::uint64_t>(p_);
    p_ += 8;
    return v;
  }

 private:
  // The reader borrows the buffer, which must outlive it.
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

// A permutation word as sent: its length field is the qubit count nearly
// always, so it is cancelled out and the rest is a small number.
std::uint32_t perm_header(unsigned nqubits) { return std::uint32_t{nqubits} << 24; }

// The batch's circuits: count * length instruction indices.
std::size_t batch_nodes(std::span<const std::uint8_t> batch, std::size_t length) {
  // Circuits of length 0 take no bytes, so their number cannot be had by division. Such a batch
  // stands for one circuit, the empty one that starts the search.
  if (length == 0) {
    if (!batch.empty()) abort_with("A batch of empty circuits holds no instructions");
    return 1;
  }
  // Indices are two bytes each: 12 bytes at length 3 are two circuits.
  if (batch.size() % (2 * length) != 0) abort_with("A batch's size is not a whole number of circuits");
  return batch.size() / (2 * length);
}

// Rebuilds one circuit of the batch in out, whose storage is reused from call to call. node is not
// checked here, so callers must keep it below batch_nodes(); the indices read are checked against
// the instruction list.
void circuit_of(std::span<const std::uint8_t> batch, std::size_t length, std::size_t node,
                std::span<const Instr32> instrs, std::vector<Instr32>& out) {
  out.clear();
  const std::uint8_t* p = batch.data() + node * length * 2;
  for (std::size_t i = 0; i < length; ++i) {
    const std::uint16_t j = load<std::uint16_t>(p + 2 * i);
    check_index(j, instrs.size(), "instruction");
    out.push_back(instrs[j]);
  }
}

}  // namespace

// The order of the names matters as well as the names: buffers refer to positions in the resulting
// list, so driver, workers and shards must all be given the same gates in the same order.
std::vector<Instr32> instructions_from_names(std::span<const std::string> gates, unsigned nqubits) {
  std::vector<Gate16> ids;
  for (const std::string& name : gates) {
    const std::optional<Gate16> id = lookup_by_display_name(name);
    if (!id) abort_with("Unknown gate name: " + name);
    ids.push_back(*id);
  }
  return instructions_from_gates(ids, nqubits);
}

// The seed's bytes become the generator's four state words, 8 bytes each, and nothing else enters.
// Workers and shards need the same seed, or the keys of the records would not match those of the
// shard's map.
Evaluator evaluator_from_seed(unsigned nqubits, std::span<const std::uint8_t> seed) {
  if (seed.size() != 32) abort_with("An evaluator seed is 32 bytes");
  std::array<std::uint64_t, 4> words{};
  for (std::size_t i = 0; i < 4; ++i) words[i] = load<std::uint64_t>(seed.data() + 8 * i);
  Rng rng(words);
  return Evaluator(nqubits, rng);
}

// Evaluates each circuit of the slice extended by each instruction and appends the result to the
// buffer of the shard owning its key. Nodes and instructions are visited in ascending order, so
// the positions within one buffer ascend, which admit insists on.
EvaluatedSlice evaluate_slice(const Evaluator& evaluator, std::span<const Instr32> instrs,
                              std::span<const std::uint8_t> batch, std::size_t length, std::size_t first,
                              std::size_t count, unsigned shards) {
  if (shards == 0) abort_with("A search needs at least one shard");
  const std::size_t nodes = batch_nodes(batch, length);
  // Written as a subtraction after first is checked, so that a huge count cannot wrap around and
  // pass.
  if (first > nodes || count > nodes - first) abort_with("A slice reaches beyond its batch");
  const std::size_t m = instrs.size();
  // Positions count from the start of the batch, not of the slice. With 40 instructions, node 3
  // and instruction 5 give 3 * 40 + 5 = 125.
  if ((first + count) * m > 0xFFFFFFFFu) abort_with("A batch holds too many extensions for 32-bit positions");
  EvaluatedSlice out;
  out.records.resize(shards);
  out.pairs.reserve(count * 4);
  std::vector<Instr32> circuit;
  PermPairs pairs;
  std::vector<std::uint32_t> last(shards, 0);  // each buffer's previous position (0 before its first)
  const std::uint32_t header = perm_header(evaluator.nqubits());
  for (std::size_t b = first; b < first + count; ++b) {
    poll_interrupt();
    circuit_of(batch, length, b, instrs, circuit);
    std::uint32_t node_pairs = 0;
    for (std::size_t j = 0; j < m; ++j) {
      // The instruction is put on the shared circuit for the evaluation alone and taken off again,
      // so the next one extends the same parent.
      circuit.push_back(instrs[j]);
      const std::uint64_t key = evaluator.key_and_pairs(circuit, pairs);
      circuit.pop_back();
      // Scales the key to the shard count, so the high bits decide: with 4 shards it is the key's
      // top two bits.
      const unsigned to = shard_of_key(key, shards);
      std::vector<std::uint8_t>& r = out.records[to];
      const auto e = static_cast<std::uint32_t>(b * m + j);
      // Sent as a step to keep the varint short: positions 3 and 10 in one buffer go out as 3 and
      // 7. The subtraction cannot wrap, because e only grows.
      store_varint(r, e - last[to]);
      last[to] = e;
      store<std::uint64_t>(r, key);
      store_varint(r, pairs.size());
      for (const auto& [front, back] : pairs) {
        // On 4 qubits the header is 0x04000000, so a word 0x04000012 goes out as the single byte
        // 0x12. admit applies the same xor to get it back.
        store_varint(r, front.raw() ^ header);
        store_varint(r, back.raw() ^ header);
      }
      node_pairs += static_cast<std::uint32_t>(pairs.size());
    }
    // Written for a node without pairs too, since settle matches counts to nodes by their place
    // alone.
    store<std::uint32_t>(out.pairs, node_pairs);
  }
  return out;
}

// ---- the shard ---------------------------------------------------------------

namespace {

RawECCs shard_map(const Evaluator& evaluator, std::shared_ptr<NodeArena> arena, unsigned shard, unsigned shards) {
  // The class of the empty circuit lives in the shard of its key; the other
  // shards start empty. The map keeps the global shard rule, so each shard
  // fills only its own part of the index.
  if (shard_of_key(evaluator.initial_key(), shards) == shard) return RawECCs(evaluator, std::move(arena), shards);
  return RawECCs(evaluator.nqubits(), std::move(arena), shards);
}

}  // namespace

// Members are built in the order of their declaration, and raw_ is made from evaluator_ and
// arena_, so those two must stay declared above it.
RemoteShard::RemoteShard(std::span<const std::string> gates, unsigned nqubits, std::span<const std::uint8_t> seed,
                         unsigned shard, unsigned shards)
    : evaluator_(evaluator_from_seed(nqubits, seed)),
      instrs_(instructions_from_names(gates, nqubits)),
      shard_(shard),
      shards_(shards),
      // As the threaded search: the rendered pair order from four qubits on.
      ordered_(nqubits >= 4),
      arena_(std::make_shared<NodeArena>()),
      raw_(shard_map(evaluator_, arena_, shard, shards)) {
  if (shards == 0 || shard >= shards) abort_with("A shard's number must be below the shard count");
  if (shards > 0xFFFF) abort_with("A search takes at most 65535 shards");
}

// Appends the announced circuits to this shard's copy of the queue's tree. The numbers are implied
// by the order of arrival, so announcements must come complete, once each and in the order settle
// produced them.
void RemoteShard::extend_queue(std::span<const std::uint8_t> announced) {
  if (announced.size() % 6 != 0) abort_with("Announced queue nodes are 6 bytes each");
  for (std::size_t at = 0; at < announced.size(); at += 6) {
    const std::uint32_t parent = load<std::uint32_t>(announced.data() + at);
    const std::uint16_t j = load<std::uint16_t>(announced.data() + at + 4);
    // A parent must have a number already, so the chain it stands for is in the arena before the
    // child is pushed onto it.
    check_index(parent, queued_, "queue node");
    check_index(j, instrs_.size(), "instruction");
    const std::uint32_t node = arena_->push(queue_node(parent), instrs_[j]);
    // Admitted circuits put nodes of their own into the arena between announcements, so the node
    // numbers jump there and a new run starts. An empty announcement adds no run, which keeps the
    // runs' first numbers distinct.
    if (at == 0) {
      queue_runs_.push_back({queued_, node});
    } else if (node != queue_runs_.back().node + (queued_ - queue_runs_.back().first)) {
      abort_with("The queue's nodes were not stored one after another");
    }
    ++queued_;
  }
}

// Finds the last run that starts at or before q and adds the offset within it. With runs {1, node
// 0} and {5, node 20}, q = 7 gives 20 + 2 = 22 and q = 4 gives 0 + 3 = 3. The runs are sorted
// because queue numbers are handed out in rising order.
std::uint32_t RemoteShard::queue_node(std::uint64_t q) const {
  if (q == 0) return NO_NODE;
  const auto run = std::upper_bound(queue_runs_.begin(), queue_runs_.end(), q,
                                    [](std::uint64_t v, const QueueRun& r) { return v < r.first; });
  // q >= 1 lies in a run: the first run starts at queue number 1.
  return std::prev(run)->node + static_cast<std::uint32_t>(q - std::prev(run)->first);
}

// Replays the batch's extensions for the keys of this shard in the order a one-by-one search would
// meet them, and inserts their pairs into the map. The batch's circuits must have been announced
// before, as the parent nodes come from the queue's tree.
std::vector<std::uint8_t> RemoteShard::admit(std::span<const std::uint8_t> batch, std::size_t length,
                                             std::uint64_t first,
                                             std::span<const std::span<const std::uint8_t>> records) {
  const std::size_t nodes = batch_nodes(batch, length);
  if (first > queued_ || nodes > queued_ - first) abort_with("A batch names queue nodes this shard was not told of");
  const std::size_t m = instrs_.size();
  std::vector<std::uint8_t> created;
  CircuitEnds ends, extended;
  // No node has this number, so the first record with pairs loads its circuit.
  std::size_t ends_of = ~std::size_t{0};
  std::uint32_t parent = NO_NODE;  // the node of circuit ends_of
  std::uint64_t last = 0;
  bool any = false;
  InterruptBudget budget;
  const std::uint32_t header = perm_header(evaluator_.nqubits());
  for (const std::span<const std::uint8_t> buf : records) {
    RecordReader in(buf);
    std::uint64_t at = 0;  // positions are sent as steps from the buffer's previous one
    while (!in.done()) {
      at += in.varint32();
      // The sum is kept in 64 bits and checked before it is narrowed, so a step too large cannot
      // wrap to a small position.
      if (at > 0xFFFFFFFFu) abort_with("A record's position lies beyond its batch");
      const auto e = static_cast<std::uint32_t>(at);
      const std::uint64_t key = in.u64();
      const std::uint32_t npairs = in.varint32();
      // last and any run on across the buffers while at restarts for each, so the slices' buffers
      // must be passed in slice order.
      if (any && e <= last) abort_with("Records must come in ascending position order");
      any = true;
      last = e;
      if (m == 0 || e / m >= nodes) abort_with("A record's position lies beyond its batch");
      // A key filed in the wrong shard would split its class in two, and the merge at the end does
      // not join classes.
      if (shard_of_key(key, shards_) != shard_) abort_with("A record reached a shard that does not own its key");
      pairs_.clear();
      for (std::uint32_t p = 0; p < npairs; ++p) {
        const std::uint32_t front = in.varint32() ^ header;
        const std::uint32_t back = in.varint32() ^ header;
        pairs_.emplace_back(Permutation::from_raw(front), Permutation::from_raw(back));
      }
      // Charged by the number of pairs plus one, so records without pairs count towards the next
      // interrupt check too.
      budget.spend(npairs + 1);
      if (pairs_.empty()) continue;
      const std::size_t b = e / m, j = e % m;
      // A node's records are adjacent because positions ascend, so its circuit, ends and parent
      // node are worked out once and serve all of them.
      if (ends_of != b) {
        circuit_of(batch, length, b, instrs_, circuit_);
        ends = CircuitEnds::of(circuit_);
        ends_of = b;
        parent = queue_node(first + b);
      }
      extended.extend(ends, instrs_[j]);
      std::uint32_t cls = raw_.class_index(key);
      // The order of insertion matters from here on. The anchor is the pair of the class's first
      // circuit, or the record's own first pair when the key is new; a single pair needs no
      // ordering.
      if (ordered_ && pairs_.size() > 1) {
        PermPair anchor = pairs_.front();
        if (cls != NO_CLASS) {
          const CircuitEntry& f = raw_.class_at(cls).circuits.front();
          anchor = {f.front_perm, f.back_perm};
        }
        // The orderer takes the whole extended circuit, while circuit_ must be the bare parent
        // again for the node's next record.
        circuit_.push_back(instrs_[j]);
        orderer_.order(circuit_, anchor, std::span<PermPair>(pairs_.data(), pairs_.size()));
        circuit_.pop_back();
      }
      std::uint32_t node = NO_NODE;
      for (const auto& [front, back] : pairs_) {
        // cls and node are carried from pair to pair: later pairs join the class the first one
        // opened, and a node already stored for this extension is offered again. settle refuses a
        // repeated position, so a record may report one creation at most.
        const RawECCs::Inserted r = raw_.insert(key, cls, front, back, parent, instrs_[j], length + 1, extended, node);
        if (r.created) store<std::uint32_t>(created, e);
        cls = r.cls;
        if (r.node != NO_NODE) node = r.node;
      }
    }
  }
  return created;
}

std::vector<std::uint8_t> RemoteShard::queue_batch(std::uint64_t first, std::size_t count, std::size_t length) const {
  if (first > queued_ || count > queued_ - first) abort_with("A batch names queue nodes this shard was not told of");
  std::vector<std::uint8_t> out;
  out.reserve(count * length * 2);
  std::vector<Instr32> c;
  for (std::size_t q = 0; q < count; ++q) {
    poll_interrupt();
    arena_->instrs_of(queue_node(first + q), c);
    // Circuits of one layer share a length, so a range that runs over a layer's end stops here.
    if (c.size() != length) abort_with("A batch's queued circuits are not all of its length");
    for (const Instr32 x : c) {
      // The tree holds instructions, but a batch holds indices into the list, hence the search
      // back to the index.
      const auto it = std::find(instrs_.begin(), instrs_.end(), x);
      if (it == instrs_.end()) abort_with("A queued circuit holds an instruction outside the search's list");
      store<std::uint16_t>(out, static_cast<std::uint16_t>(it - instrs_.begin()));
    }
  }
  return out;
}

// Covers the map and the queue runs; the classes that simplify() keeps are not in the sum.
std::size_t RemoteShard::memory_bytes() const {
  return raw_.memory_bytes() + queue_runs_.capacity() * sizeof(QueueRun);
}

ECCs RemoteShard::simplify_and_clear() {
  // Swapping with an empty temporary gives the memory back, where clear() would keep the capacity.
  std::vector<QueueRun>().swap(queue_runs_);
  queued_ = 0;  // nothing can be admitted any more
  // The map holds the arena too: it goes with the map's classes, before the
  // simplified classes are built, not after.
  arena_ = nullptr;
  // The qualification is needed: the bare name would find this member function instead of the free
  // one.
  return vk::simplify_and_clear(raw_);
}

void RemoteShard::simplify() {
  // The first call empties the map, so a second would replace the kept classes by a simplification
  // of nothing.
  if (simplified_) abort_with("The shard was simplified already");
  simplified_.emplace(simplify_and_clear());
  taken_ = 0;
}

std::vector<std::uint8_t> RemoteShard::take(std::size_t n) {
  if (!simplified_) abort_with("The shard is not simplified yet");
  if (n == 0) abort_with("A run holds at least one class");
  const ECCs& all = *simplified_;
  ECCs run(all.nqubits);
  // The inner minimum keeps taken_ + n from overflowing for a huge n. The outer one serves calls
  // after the last class: the collection is then empty while taken_ keeps its old value, so the
  // subtraction wraps, and the bound must still come out as 0. Ten classes taken by fours give
  // runs of 4, 4, 2 and then 0.
  const std::size_t end = std::min(all.size(), taken_ + std::min(n, all.size() - taken_));
  for (; taken_ < end; ++taken_) run.add_class_from(all, taken_);
  if (taken_ == all.size()) simplified_.emplace(all.nqubits);  // nothing left to hold
  return eccs_to_bytes(run);
}

// ---- the driver --------------------------------------------------------------

SearchPlan::SearchPlan(std::span<const std::string> gates, unsigned nqubits, std::uint64_t max_size)
    : instrs_(instructions_from_names(gates, nqubits)), max_size_(max_size), layer_count_(1) {
  // Instruction indices are stored and sent as 16-bit numbers. The plan starts from a layer of one
  // circuit, the empty one, which needs no entries in layer_.
  if (instrs_.size() > 0xFFFF) abort_with("A search over this many instructions cannot be sharded");
}

std::optional<SearchPlan::Batch> SearchPlan::take(std::size_t max_nodes) {
  if (taken_ != 0) abort_with("The batch taken before was not settled");
  if (max_nodes == 0) abort_with("A batch holds at least one circuit");
  // The next layer is opened only when the current one is used up, so a batch holds circuits of a
  // single length and can be sent without separators.
  if (pos_ == layer_count_) {
    if (next_count_ == 0) {
      std::vector<std::uint16_t>().swap(layer_);  // the search is done: the queue's memory goes back
      return std::nullopt;
    }
    // Must come before layer_count_ is replaced, as it steps over the old layer: layers of 1, 5
    // and 30 circuits start at queue numbers 0, 1 and 6.
    layer_first_ += layer_count_;
    layer_.swap(next_);
    next_.clear();
    layer_count_ = next_count_;
    next_count_ = 0;
    // Goes with the swap: the circuits in next_ were written with one instruction more than the
    // layer they came from.
    ++length_;
    pos_ = 0;
  }
  // At least 1, so that an empty instruction list does not divide by zero below.
  const std::size_t m = std::max<std::size_t>(instrs_.size(), 1);
  // Positions are 32 bits wide.
  const std::size_t count = std::min({max_nodes, layer_count_ - pos_, std::size_t{0xFFFFFFFFu} / m});
  Batch b;
  b.length = length_;
  b.first = layer_first_ + pos_;
  b.count = count;
  const std::uint16_t* from = layer_.data() + pos_ * length_;
  b.circuits.resize(count * length_ * 2);
  // The first batch is the empty circuit with no bytes, and memcpy must not be handed null
  // pointers even for a size of zero.
  if (!b.circuits.empty()) std::memcpy(b.circuits.data(), from, b.circuits.size());
  // pos_ stays where it is until settle, which still reads the batch's circuits from layer_ at
  // that place.
  taken_ = count;
  return b;
}

// Ends the batch that take opened: checks the workers' and shards' reports, writes the progress
// lines from the counters as they stood before the batch, then queues the new classes and advances
// the counters.
std::vector<std::uint8_t> SearchPlan::settle(std::span<const std::span<const std::uint8_t>> created,
                                             std::span<const std::span<const std::uint8_t>> pairs) {
  const std::size_t take = taken_;
  if (take == 0) abort_with("No batch was taken to settle");
  const std::size_t m = instrs_.size();
  // Pair counts of the batch's nodes, in node order.
  std::vector<std::uint64_t> pairs_before(take + 1, 0);
  std::size_t node = 0;
  for (const std::span<const std::uint8_t> p : pairs) {
    if (p.size() % 4 != 0) abort_with("Pair counts are 4 bytes each");
    for (std::size_t at = 0; at < p.size(); at += 4, ++node) {
      if (node >= take) abort_with("More pair counts than circuits in the batch");
      // A running sum, so pairs_before[i] is the total of the nodes before i: counts 3, 0, 5 give
      // 0, 3, 3, 8. Slices passed in the wrong order would not be noticed, as only their total
      // length is checked.
      pairs_before[node + 1] = pairs_before[node] + load<std::uint32_t>(p.data() + at);
    }
  }
  if (node != take) abort_with("Fewer pair counts than circuits in the batch");
  // The shards' lists, each ascending, merged; a position belongs to one
  // shard only.
  merged_.clear();
  for (const std::span<const std::uint8_t> c : created) {
    if (c.size() % 4 != 0) abort_with("Created positions are 4 bytes each");
    const std::size_t mid = merged_.size();
    for (std::size_t at = 0; at < c.size(); at += 4) {
      const std::uint32_t e = load<std::uint32_t>(c.data() + at);
      if (at != 0 && e <= merged_.back()) abort_with("A shard's created positions are not ascending");
      // (merged_.back() is this list's previous position: the list is merged in after it is read.)
      if (m == 0 || e / m >= take) abort_with("A created position lies beyond its batch");
      merged_.push_back(e);
    }
    // Both halves are sorted at this point: [2, 9] and a new list [4] become [2, 4, 9].
    std::inplace_merge(merged_.begin(), merged_.begin() + static_cast<std::ptrdiff_t>(mid), merged_.end());
  }
  // A position has one key and thus one owner; in the sorted list a position reported twice would
  // stand next to itself.
  if (std::adjacent_find(merged_.begin(), merged_.end()) != merged_.end()) {
    abort_with("Two shards created a class at the same position");
  }

  // Progress lines, with the counts as of their nodes (as the threaded search).
  const bool queued = length_ + 1 < max_size_;
  // What is queued outside this batch: the rest of the layer behind it and the next layer as grown
  // so far.
  const std::size_t queued_before = (layer_count_ - pos_ - take) + next_count_;
  std::size_t made = 0;
  for (std::size_t bi = 0; bi < take; ++bi) {
    while (made < merged_.size() && merged_[made] < bi * m) ++made;
    if ((counters_.explored + bi) % kProgressPeriod != 0) continue;
    shown_.clear();
    for (std::size_t i = 0; i < length_; ++i) shown_.push_back(instrs_[layer_[(pos_ + bi) * length_ + i]]);
    std::string text;
    append_texts(text, shown_, " ");
    // The queue as it stood when node bi was reached: the part outside the batch, the classes made
    // by earlier nodes if they are queued, and the batch's nodes after bi. For bi = 3 in a batch
    // of 10, those are 6.
    report_progress(SearchProgress{counters_.explored + bi, queued_before + (queued ? made : 0) + (take - bi - 1),
                                   classes_ + made, counters_.circs + bi * m, counters_.circs_perm + pairs_before[bi],
                                   text});
  }

  // The new classes, queued in position order.
  std::vector<std::uint8_t> announced;
  if (queued) {
    announced.reserve(merged_.size() * 6);
    next_.reserve(next_.size() + merged_.size() * (length_ + 1));
    // The order of this loop fixes the queue numbers. next_ and the announcement are filled in
    // step, so the shards count up to the same number for the same circuit.
    for (const std::uint32_t e : merged_) {
      const std::size_t b = e / m, j = e % m;
      const std::uint16_t* parent = layer_.data() + (pos_ + b) * length_;
      next_.insert(next_.end(), parent, parent + length_);
      next_.push_back(static_cast<std::uint16_t>(j));
      store<std::uint32_t>(announced, static_cast<std::uint32_t>(layer_first_ + pos_ + b));
      store<std::uint16_t>(announced, static_cast<std::uint16_t>(j));
    }
    next_count_ += merged_.size();
    // Parents are announced as 32-bit queue numbers, so the whole queue has to stay within that
    // range.
    if (layer_first_ + layer_count_ + next_count_ > 0xFFFFFFFFu) abort_with("Too many queued circuits");
  }
  classes_ += merged_.size();
  counters_.explored += take;
  counters_.circs += take * m;
  counters_.circs_perm += pairs_before[take];
  pos_ += take;
  taken_ = 0;
  return announced;
}

// ---- the merge ---------------------------------------------------------------

namespace {

// Orders two classes by their circuits in stored order; the first difference decides. If one class
// is a prefix of the other, the smaller comes first.
std::strong_ordering compare_stored(const ECCs& a, std::size_t k, const ECCs& b, std::size_t l) {
  const std::size_t na = a.class_size(k), nb = b.class_size(l);
  for (std::size_t i = 0; i < std::min(na, nb); ++i) {
    const StoredCirc x = a.circuit(k, i), y = b.circuit(l, i);
    const std::strong_ordering c = compare_in_class_order(x.instrs, x.perm, y.instrs, y.perm);
    if (c != 0) return c;
  }
  return na <=> nb;
}

}  // namespace

ECCs merge_classes(std::span<const ECCs* const> parts) {
  ECCs out(parts.empty() ? 0 : parts.front()->nqubits);
  std::size_t classes = 0, circuits = 0, instrs = 0;
  // A first pass over the parts adds up the sizes, so that the result is reserved once before
  // classes are copied in.
  for (const ECCs* p : parts) {
    if (p->nqubits != out.nqubits) abort_with("The parts of a collection must have one qubit count");
    classes += p->size();
    for (std::size_t k = 0; k < p->size(); ++k) {
      circuits += p->class_size(k);
      for (std::size_t i = 0; i < p->class_size(k); ++i) instrs += p->circuit(k, i).instrs.size();
    }
  }
  out.reserve(classes, circuits, instrs);
  std::vector<std::size_t> head(parts.size(), 0);
  for (std::size_t done = 0; done < classes; ++done) {
    if ((done & 0xFFFF) == 0) poll_interrupt();
    // Few parts: the smallest head found by a scan; equal heads go in part
    // order.
    std::size_t best = parts.size();
    for (std::size_t s = 0; s < parts.size(); ++s) {
      if (head[s] == parts[s]->size()) continue;
      // The strict comparison leaves equal heads with the lowest-numbered part, which makes the
      // result independent of anything but the parts' order.
      if (best == parts.size() || compare_stored(*parts[s], head[s], *parts[best], head[best]) < 0) best = s;
    }
    out.add_class_from(*parts[best], head[best]++);
  }
  return out;
}

// ---- the streamed merge ------------------------------------------------------

struct ClassMerge::File {
  // sink is declared before w because the writer is built on it, and it is destroyed after the
  // writer for the same reason.
  explicit File(const std::string& path) : sink(path, &postcard::file_write_failed), w(sink) {}
  FileSink sink;
  PostcardWriter<FileSink> w;
  std::vector<std::vector<std::uint8_t>> names;  // each gate's encoded name, once
};

ClassMerge::ClassMerge(std::size_t parts, std::uint64_t nqubits, std::uint64_t classes, const std::string& postcard,
                       bool keep_all)
    : parts_(parts), total_(classes), keep_all_(keep_all), out_(nqubits) {
  // A fresh part has no classes and has not ended, so run() asks for a first run of each part
  // before it merges.
  for (Part& p : parts_) p.classes.nqubits = nqubits;
  if (!postcard.empty()) {
    file_ = std::make_unique<File>(postcard);
    // The class count leads the file, so it has to be known before merging starts; run() and
    // emit() hold the parts to it.
    file_->w.count(classes);
  }
}

// Defaulted here and not in the class, because destroying the unique_ptr needs File as a complete
// type.
ClassMerge::ClassMerge(ClassMerge&&) noexcept = default;
ClassMerge& ClassMerge::operator=(ClassMerge&&) noexcept = default;
ClassMerge::~ClassMerge() = default;

void ClassMerge::feed(std::size_t part, std::span<const std::uint8_t> run) {
  check_index(part, parts_.size(), "part");
  Part& p = parts_[part];
  if (p.ended) abort_with("A part that ended was fed again");
  // The new run replaces the old one, so classes not yet merged would be lost.
  if (p.head != p.classes.size()) abort_with("A part was fed before its classes were merged");
  p.classes = eccs_from_bytes(std::vector<std::uint8_t>(run.begin(), run.end()));
  p.head = 0;
  if (p.classes.nqubits != out_.nqubits) abort_with("The parts of a collection must have one qubit count");
  p.ended = p.classes.size() == 0;
}

// Alternates with feed(): the caller passes the next run of the part returned and calls again,
// until -1. Merged classes are behind each part's head, so the merge resumes where it stopped.
std::int64_t ClassMerge::run() {
  for (;;) {
    if ((emitted_ & 0xFFFF) == 0) poll_interrupt();
    std::size_t best = parts_.size();
    for (std::size_t s = 0; s < parts_.size(); ++s) {
      const Part& p = parts_[s];
      if (p.ended) continue;
      // This part's next class is unknown and could be the smallest of all, so nothing may be
      // emitted until it is fed or ended.
      if (p.head == p.classes.size()) return static_cast<std::int64_t>(s);
      if (best == parts_.size() || compare_stored(p.classes, p.head, parts_[best].classes, parts_[best].head) < 0) {
        best = s;
      }
    }
    if (best == parts_.size()) break;
    Part& p = parts_[best];
    emit(p.classes, p.head++);
  }
  // Only a shortfall can show up here, as emit() stops at the first class too many.
  if (emitted_ != total_) {
    abort_with("The parts held " + std::to_string(emitted_) + " classes, not the " + std::to_string(total_) +
               " announced");
  }
  // The qubit count closes the file after the classes. done_ keeps a repeated call from writing it
  // a second time.
  if (file_ && !done_) {
    file_->w.u64(out_.nqubits);
    file_->sink.finish();
  }
  done_ = true;
  return -1;
}

void ClassMerge::emit(const ECCs& from, std::size_t k) {
  if (emitted_ == total_) abort_with("The parts hold more classes than announced");
  ++emitted_;
  const std::size_t size = from.class_size(k);
  circuits_ += size;
  // A class of fewer than two circuits leaves an empty one behind, so that later classes keep
  // their numbers. The file below gets the full class in either case.
  if (keep_all_ || size >= 2) out_.add_class_from(from, k);
  else out_.add_class();
  if (!file_) return;
  // As the binary ECC file encodes a class.
  PostcardWriter<FileSink>& w = file_->w;
  w.count(size);
  for (std::size_t i = 0; i < size; ++i) {
    const StoredCirc c = from.circuit(k, i);
    w.count(c.instrs.size());
    for (const Instr32 x : c.instrs) {
      const Gate16 g = x.gate();
      // Growing the table may move its entries, so the reference to the name is taken only
      // afterwards.
      if (g >= file_->names.size()) file_->names.resize(std::size_t{g} + 1);
      std::vector<std::uint8_t>& name = file_->names[g];
      // An empty entry means this gate has not come up yet; its name is encoded once and the bytes
      // are copied for later uses.
      if (name.empty()) {
        VectorSink ns(name);
        PostcardWriter<VectorSink> nw(ns);
        write_gate16(nw, g);
      }
      w.raw(name.data(), name.size());
      w.u8(x.q0());
      w.u8(x.q1());
    }
    w.value(c.perm);
  }
}

// Moves the collection out, so it can be taken once; circuits() stays readable.
ECCs ClassMerge::take_result() {
  if (!done_) abort_with("The merge is not finished");
  out_.shrink_to_fit();
  return std::move(out_);
}

}  // namespace vk
