// The sharded search with its shards in other processes (or on other
// machines): the same plan as the threaded search, cut at the points where
// data has to cross a process boundary.
//
// Per batch of queued circuits (a run of one breadth-first layer):
//   1. every worker evaluates a slice of the batch (evaluate_slice) into
//      records routed by the shard of their key;
//   2. each shard admits its records in position order (RemoteShard::admit)
//      and reports the positions of the classes it created;
//   3. the driver (SearchPlan) merges the shards' sorted position lists: the
//      new classes in that order are the next layer's queue, the progress
//      lines follow from the same positions, and the new queue nodes are
//      announced to every shard (RemoteShard::extend_queue).
// A position is node * (instructions) + instruction within the batch, the
// order of the one-by-one search, so every class ends as there. At the end
// every shard simplifies its classes and merge_classes joins the sorted parts.
//
// Everything that crosses between processes is a flat little-endian byte
// buffer, and names instructions by their index in the instruction list
// (which every process builds from the gates' display names) and circuits by
// their queue number, never by a process's own gate ids or nodes (a varint
// is base-128, lowest group first):
//   batch:     count * length u16 instruction indices, the batch's circuits;
//   record:    varint position (the step from the previous record of its
//              buffer; the first from 0), u64 key, varint pair count, then
//              per pair the front and the back permutation word, each as a
//              varint of the word xor (qubit count << 24) (most are one
//              byte: a record is about 12 bytes);
//   pairs:     u32 per node of a slice, its pair count (for circs perm);
//   created:   u32 positions, ascending;
//   announced: per new queue node u32 parent queue number, u16 instruction.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "circ/instr.h"
#include "eccs/eccs.h"
#include "search/bfs.h"
#include "search/evaluator.h"
#include "search/pair_order.h"
#include "search/raw_eccs.h"

namespace vk {

// The instruction list of generate for gates given by display name (each
// must name a registered gate); the adjoints are added as there.
std::vector<Instr32> instructions_from_names(std::span<const std::string> gates, unsigned nqubits);

// An evaluator drawn from a 32-byte seed: the same states in every process.
Evaluator evaluator_from_seed(unsigned nqubits, std::span<const std::uint8_t> seed);

// The shard of a key among `shards` (the map's own rule, RawECCs::shard_of).
inline unsigned shard_of_key(std::uint64_t key, unsigned shards) {
  return static_cast<unsigned>((static_cast<unsigned __int128>(key) * shards) >> 64);
}

// Records of nodes [first, first + count) of a batch, one buffer per shard,
// and the pair count of each of those nodes.
struct EvaluatedSlice {
  std::vector<std::vector<std::uint8_t>> records;
  std::vector<std::uint8_t> pairs;
};
EvaluatedSlice evaluate_slice(const Evaluator& evaluator, std::span<const Instr32> instrs,
                              std::span<const std::uint8_t> batch, std::size_t length, std::size_t first,
                              std::size_t count, unsigned shards);

// One shard of the class map, in the process that holds it: the classes whose
// keys it owns, their circuits (stored as node chains in its own arena), and
// a copy of the queue's tree (a node of 8 bytes per queued circuit: the
// chains of the circuits stored go through it).
class RemoteShard {
 public:
  RemoteShard(std::span<const std::string> gates, unsigned nqubits, std::span<const std::uint8_t> seed, unsigned shard,
              unsigned shards);

  std::span<const Instr32> instrs() const { return instrs_; }
  const Evaluator& evaluator() const { return evaluator_; }
  unsigned shard() const { return shard_; }

  // The queue nodes the driver announced since the last call.
  void extend_queue(std::span<const std::uint8_t> announced);
  // Admits a batch's records (the buffers in position order) and returns the
  // positions of the classes created, ascending. first is the queue number of
  // the batch's first circuit.
  std::vector<std::uint8_t> admit(std::span<const std::uint8_t> batch, std::size_t length, std::uint64_t first,
                                  std::span<const std::span<const std::uint8_t>> records);
  // The queued circuits [first, first + count), each of `length`
  // instructions, as a batch, read from the queue's tree: a shard rebuilt
  // after its process was lost evaluates the batches settled before again.
  std::vector<std::uint8_t> queue_batch(std::uint64_t first, std::size_t count, std::size_t length) const;

  std::size_t num_classes() const { return raw_.num_classes(); }
  std::size_t memory_bytes() const;
  // The shard's classes simplified (in the class order); the map is emptied.
  ECCs simplify_and_clear();
  // Or kept here and handed out in runs: simplify() once, then take(n) gives
  // the next at most n classes as the bytes of a binary ECC file (no classes
  // once all were taken), giving each run's memory back.
  void simplify();
  std::vector<std::uint8_t> take(std::size_t n);

 private:
  Evaluator evaluator_;
  std::vector<Instr32> instrs_;
  unsigned shard_, shards_;
  bool ordered_;
  std::shared_ptr<NodeArena> arena_;
  RawECCs raw_;
  // Per queue number its node in arena_. An announcement's nodes are pushed
  // one after another, so its run of queue numbers maps onto a run of nodes
  // and only each run's start is kept. Queue number 0 (the empty circuit)
  // has no node.
  struct QueueRun {
    std::uint64_t first;
    std::uint32_t node;
  };
  std::vector<QueueRun> queue_runs_;
  std::uint64_t queued_ = 1;  // queue numbers known
  std::uint32_t queue_node(std::uint64_t q) const;
  PairOrderer orderer_;
  std::vector<Instr32> circuit_;
  PermPairs pairs_;
  std::optional<ECCs> simplified_;
  std::size_t taken_ = 0;
};

// The driver's part: the current layer's queue, the next one as it grows, the
// counters and the progress lines.
class SearchPlan {
 public:
  SearchPlan(std::span<const std::string> gates, unsigned nqubits, std::uint64_t max_size);

  std::span<const Instr32> instrs() const { return instrs_; }

  struct Batch {
    std::vector<std::uint8_t> circuits;
    std::size_t length = 0;
    std::uint64_t first = 0;  // queue number of the first circuit
    std::size_t count = 0;
  };
  // The next batch of at most max_nodes circuits of one layer; nullopt when
  // the queue is empty. Every batch taken must be settled before the next.
  std::optional<Batch> take(std::size_t max_nodes);
  // The shards' created positions and the slices' pair counts (in slice
  // order) of the batch taken: reports its progress lines, queues its new
  // classes and returns them as announced queue nodes.
  std::vector<std::uint8_t> settle(std::span<const std::span<const std::uint8_t>> created,
                                   std::span<const std::span<const std::uint8_t>> pairs);

  const SearchCounters& counters() const { return counters_; }
  std::uint64_t num_classes() const { return classes_; }

 private:
  std::vector<Instr32> instrs_;
  std::uint64_t max_size_;
  std::vector<std::uint16_t> layer_, next_;  // circuits, length_ and length_ + 1 instructions each
  std::size_t length_ = 0, layer_count_ = 0, next_count_ = 0, pos_ = 0;
  std::uint64_t layer_first_ = 0;  // queue number of the layer's first circuit
  std::size_t taken_ = 0;          // circuits in the batch taken, 0 when settled
  SearchCounters counters_;
  std::uint64_t classes_ = 1;
  std::vector<std::uint32_t> merged_;
  std::vector<Instr32> shown_;
};

// The shards' simplified classes as one collection in the class order (each
// part in that order already).
ECCs merge_classes(std::span<const ECCs* const> parts);

// The same merge over the parts' runs of classes (RemoteShard::take) as they
// come, written straight into a binary ECC file, so that neither the parts
// nor the whole need be in one process at once. What it keeps: every class,
// or (keep_all false) every class of two or more circuits and, for each
// other class, an empty class in its place, so that the class numbers, the
// Quartz JSON and str stay those of the whole collection.
class ClassMerge {
 public:
  // classes: how many the parts hold in all; postcard: the file to write
  // (none when empty).
  ClassMerge(std::size_t parts, std::uint64_t nqubits, std::uint64_t classes, const std::string& postcard,
             bool keep_all);
  ClassMerge(ClassMerge&&) noexcept;
  ClassMerge& operator=(ClassMerge&&) noexcept;
  ~ClassMerge();
  // The next run of a part (the bytes of a binary ECC file); a run of no
  // classes ends the part.
  void feed(std::size_t part, std::span<const std::uint8_t> run);
  // Merges while every part that has not ended has classes; returns a part
  // to feed next, or -1 when every part has ended (the file is then complete).
  std::int64_t run();
  std::uint64_t circuits() const { return circuits_; }
  // What was kept, once run() returned -1.
  ECCs take_result();

 private:
  struct Part {
    ECCs classes;
    std::size_t head = 0;
    bool ended = false;
  };
  void emit(const ECCs& from, std::size_t k);

  std::vector<Part> parts_;
  std::uint64_t total_, emitted_ = 0, circuits_ = 0;
  bool keep_all_, done_ = false;
  ECCs out_;
  struct File;
  std::unique_ptr<File> file_;
};

}  // namespace vk
