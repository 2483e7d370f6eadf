#include "prover/proof_export.h"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <queue>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/hooks.h"
#include "core/testing.h"
#include "identity/testing.h"
#include "search/bfs.h"
#include "search/raw_eccs.h"
#include "search/simplify.h"

namespace vk {
namespace {

// Collects standard-output lines while it is alive. The destructor clears both sinks instead of
// restoring earlier ones, so two instances must not overlap.
class CaptureLines final : public LineSink {
 public:
  CaptureLines() { set_line_sinks(this, nullptr); }
  ~CaptureLines() override { set_line_sinks(nullptr, nullptr); }
  void write_line(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

// Built on first use and then shared by the tests, which get it as const so that none can affect
// another.
const IdentityProver& small_prover() {
  static const IdentityProver p = [] {
    const std::vector<Gate16> gs = {gates::h(), gates::cx(), gates::t()};
    return build_from_eccs(simplify(generate(Evaluator(2), gs, 4).map));
  }();
  return p;
}

bool is_assumption(const IdentityProver& p, const IdentityCirc& id) {
  return std::find(p.assumptions.begin(), p.assumptions.end(), id) != p.assumptions.end();
}

// The identities of the prover that are not assumptions and that the
// answering search proves.
std::vector<IdentityCirc> derived(const IdentityProver& p) {
  std::vector<IdentityCirc> out;
  p.known.for_each([&](CircView v) {
    IdentityCirc id = v.identity();
    if (id.len() > 0 && !is_assumption(p, id) && !prove_identity(p, id, kBuildLimits)) out.push_back(std::move(id));
  });
  return out;
}

// Every step of a proof checked on its own, without trusting the search
// that found it: a derived entry's premises are a pair that one rewriting
// pass over the entry's identity produces, in either order; every other
// entry is an assumption; and the graph has no cycle.
TEST(ProofExport, EveryStepIsOneLicensedRewrite) {
  const IdentityProver& p = small_prover();
  const std::vector<IdentityCirc> ids = derived(p);
  ASSERT_GE(ids.size(), 5u);
  CaptureLines quiet;
  for (const IdentityCirc& root : ids) {
    const std::optional<Proof> proof = export_proof(p, root, kBuildLimits);
    ASSERT_TRUE(proof) << root.text();
    const auto& e = proof->entries;
    ASSERT_FALSE(e.empty());
    EXPECT_EQ(e[0].identity, root);
    EXPECT_TRUE(e[0].premises.has_value()) << root.text();
    for (std::size_t i = 0; i < e.size(); ++i) {
      if (!e[i].premises) {
        EXPECT_TRUE(is_assumption(p, e[i].identity)) << e[i].identity.text();
        continue;
      }
      const auto [a, b] = *e[i].premises;
      ASSERT_LT(a, e.size());
      ASSERT_LT(b, e.size());
      EXPECT_NE(a, i);
      EXPECT_NE(b, i);
      const std::uint64_t budget = 3 + root.len();
      const std::uint64_t allowance = budget >= e[i].identity.len() ? budget - e[i].identity.len() : 0;
      bool found = false;
      for (const auto& [u, s] : apply_rule_pairs(p, e[i].identity, allowance)) {
        if ((u == e[a].identity && s == e[b].identity) || (u == e[b].identity && s == e[a].identity)) {
          found = true;
          break;
        }
      }
      EXPECT_TRUE(found) << "entry " << i << " of the proof of " << root.text();
    }
    // No cycle: a depth-first walk never meets an entry that is still open.
    std::vector<int> state(e.size(), 0);
    std::function<void(std::size_t)> walk = [&](std::size_t i) {
      ASSERT_NE(state[i], 1) << "cycle through entry " << i;
      if (state[i] == 2) return;
      state[i] = 1;
      if (e[i].premises) {
        walk(e[i].premises->first);
        walk(e[i].premises->second);
      }
      state[i] = 2;
    };
    walk(0);
  }
}

// Proofs are the same text on one thread and on all of them, and through
// either reach of the passes (they agree below 20 instructions).
TEST(ProofExport, SameProofOnAnyThreadCountAndReach) {
  const IdentityProver& p = small_prover();
  const std::vector<IdentityCirc> ids = derived(p);
  ASSERT_GE(ids.size(), 5u);
  CaptureLines quiet;
  auto texts = [&](SubsetReach reach) {
    // Each run with the passes of earlier exports forgotten.
    p.export_memo.drop();
    std::vector<std::string> out;
    for (const IdentityCirc& root : ids) {
      const std::optional<Proof> proof = export_proof(p, root, kBuildLimits, reach);
      out.push_back(proof ? proof_text(*proof) : "none");
    }
    return out;
  };
  const std::vector<std::string> many = texts(SubsetReach::table);
  std::vector<std::string> one;
  {
    tbb::global_control one_thread(tbb::global_control::max_allowed_parallelism, 1);
    one = texts(SubsetReach::table);
  }
  EXPECT_EQ(one, many);
  EXPECT_EQ(texts(SubsetReach::any_length), many);
}

// Renders the exports of ids, one call each, as texts.
std::vector<std::string> export_texts(const IdentityProver& p, const std::vector<IdentityCirc>& ids) {
  std::vector<std::string> out;
  for (const IdentityCirc& id : ids) {
    const std::optional<Proof> proof = export_proof(p, id, kBuildLimits);
    out.push_back(proof ? proof_text(*proof) : "none");
  }
  return out;
}

// The passes a prover keeps from one export to the next never outlive a
// change of the prover: after a new assumption (which changes proofs) and
// after a new known identity (which changes what a kept pass says of its
// rewrites), the exports are those of a fresh copy of the changed prover.
TEST(ProofExport, KeptPassesFollowChangesOfTheProver) {
  IdentityProver p = small_prover();
  const std::vector<IdentityCirc> ids = derived(p);
  ASSERT_GE(ids.size(), 5u);
  CaptureLines quiet;
  const std::vector<std::string> first = export_texts(p, ids);
  EXPECT_EQ(export_texts(p, ids), first);  // from the kept passes
  EXPECT_EQ(export_texts(IdentityProver(p), ids), first);

  // A derived inner entry of some proof becomes an assumption.
  std::optional<IdentityCirc> inner;
  for (const IdentityCirc& id : ids) {
    const std::optional<Proof> proof = export_proof(p, id, kBuildLimits);
    for (std::size_t i = 1; proof && i < proof->entries.size() && !inner; ++i) {
      if (proof->entries[i].premises) inner = proof->entries[i].identity;
    }
    if (inner) break;
  }
  ASSERT_TRUE(inner.has_value());
  p.assumptions.push_back(*inner);
  const std::vector<std::string> assumed = export_texts(p, ids);
  EXPECT_NE(assumed, first);
  EXPECT_EQ(assumed, export_texts(IdentityProver(p), ids));

  // A licence the prover did not know becomes known, one that changes some
  // proof (the first such licence of the identities' passes), so that what
  // the kept passes say of their licences is out of date.
  std::optional<std::vector<std::string>> fresh;
  for (std::size_t i = 0; i < ids.size() && !fresh; ++i) {
    for (const auto& [u, s] : apply_rule_pairs(p, ids[i], 3)) {
      if (p.known.contains(s)) continue;
      IdentityProver q(p);
      q.known.insert(s);
      std::vector<std::string> texts = export_texts(q, ids);
      if (texts == assumed) continue;
      p.known.insert(s);
      fresh = std::move(texts);
      break;
    }
  }
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(export_texts(p, ids), *fresh);

  // A copy starts without the passes of the original, and the original's
  // stay its own.
  const IdentityProver copy = p;
  EXPECT_EQ(copy, p);
  EXPECT_EQ(export_texts(copy, ids), export_texts(p, ids));
}

// Exports of one prover from several threads at once, sharing the passes it
// keeps, give the proofs of one thread.
TEST(ProofExport, ConcurrentExportsShareTheKeptPasses) {
  const IdentityProver p = small_prover();
  const std::vector<IdentityCirc> ids = derived(p);
  class Quiet final : public LineSink {
   public:
    Quiet() { set_line_sinks(this, nullptr); }
    ~Quiet() override { set_line_sinks(nullptr, nullptr); }
    void write_line(std::string_view) override {}
  } quiet;
  const std::vector<std::string> want = export_texts(IdentityProver(p), ids);
  std::vector<std::vector<std::string>> got(4);
  {
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < got.size(); ++t) {
      threads.emplace_back([&, t] {
        // Each thread its own order, so that they meet the passes at
        // different times.
        std::vector<IdentityCirc> mine(ids);
        std::rotate(mine.begin(), mine.begin() + static_cast<std::ptrdiff_t>(t * mine.size() / got.size()), mine.end());
        std::vector<std::string> texts = export_texts(p, mine);
        std::rotate(texts.rbegin(), texts.rbegin() + static_cast<std::ptrdiff_t>(t * mine.size() / got.size()),
                    texts.rend());
        got[t] = std::move(texts);
      });
    }
    for (std::thread& th : threads) th.join();
  }
  for (const std::vector<std::string>& texts : got) EXPECT_EQ(texts, want);
}

// A batch gives the proofs of one call each, whatever the thread count, for
// derived identities, assumptions and identities left unproved alike, and
// also when the same identity comes twice.
TEST(ProofExport, BatchGivesTheProofsOfOneCallEach) {
  const IdentityProver& p = small_prover();
  std::vector<IdentityCirc> ids = derived(p);
  ASSERT_GE(ids.size(), 5u);
  ids.insert(ids.begin() + 2, p.assumptions.begin(), p.assumptions.end());
  ids.push_back(ids.front());
  CaptureLines quiet;
  auto texts = [](const std::vector<std::optional<Proof>>& proofs) {
    std::vector<std::string> out;
    for (const std::optional<Proof>& proof : proofs) out.push_back(proof ? proof_text(*proof) : "none");
    return out;
  };
  std::vector<std::optional<Proof>> single;
  for (const IdentityCirc& id : ids) {
    p.export_memo.drop();
    single.push_back(export_proof(p, id, kBuildLimits));
  }
  const std::vector<std::string> want = texts(single);
  p.export_memo.drop();
  EXPECT_EQ(texts(export_proofs(p, ids, kBuildLimits)), want);
  EXPECT_EQ(texts(export_proofs(p, ids, kBuildLimits)), want);  // with the passes kept
  p.export_memo.drop();
  EXPECT_EQ(texts(export_proofs(p, ids, kBuildLimits, SubsetReach::any_length)), want);
  {
    tbb::global_control one_thread(tbb::global_control::max_allowed_parallelism, 1);
    p.export_memo.drop();
    EXPECT_EQ(texts(export_proofs(p, ids, kBuildLimits)), want);
  }
  // The assumptions include some that the answering search leaves unproved.
  EXPECT_GT(std::count(want.begin(), want.end(), "none"), 0);
}

// Passes through a memo are the plain passes, the first time and from the
// memo, for every allowance.
TEST(ProofExport, MemoPassesAreThePlainPasses) {
  const IdentityProver& p = small_prover();
  auto texts = [](const CircList& l) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < l.size(); ++i) out.push_back(l[i].identity().text());
    return out;
  };
  RewriteMemo memo(p);
  std::size_t passes = 0;
  p.known.for_each([&](CircView v) {
    const IdentityCirc id = v.identity();
    if (id.len() == 0 || passes >= 40) return;
    ++passes;
    for (const std::uint64_t k : {0u, 1u, 3u}) {
      CircList plain, first, again;
      apply_rules_into(p, id, k, plain);
      const RewriteMemoScope scope(&memo);
      apply_rules_into(p, id, k, first);
      apply_rules_into(p, id, k, again);
      EXPECT_EQ(texts(first), texts(plain)) << id.text() << " " << k;
      EXPECT_EQ(texts(again), texts(plain)) << id.text() << " " << k;
    }
  });
  EXPECT_GT(passes, 10u);
  EXPECT_EQ(memo.size(), passes);
  // A pass over another prover (here one without rules) ignores the memo.
  const IdentityProver other;
  const RewriteMemoScope scope(&memo);
  p.known.for_each([&](CircView v) {
    CircList out;
    if (v.len() > 0) apply_rules_into(other, v.identity(), 3, out);
    EXPECT_EQ(out.size(), 0u);
  });
  EXPECT_EQ(memo.size(), passes);
}

// A false rule fails a pass through a memo every time, as without one.
TEST(ProofExport, MemoPassOfAFalseRuleFailsEveryTime) {
  IdentityProver p;
  const Circ h1 = Circ::from_instrs({Instr32(gates::h(), 0, EMPTY_QUBIT)});
  p.rules.set(h1.representative(), {Circ::from_instrs({Instr32(gates::t(), 0, EMPTY_QUBIT)})});
  const IdentityCirc hh(Circ::from_instrs({Instr32(gates::h(), 0, EMPTY_QUBIT), Instr32(gates::h(), 0, EMPTY_QUBIT)}));
  RewriteMemo memo(p);
  const RewriteMemoScope scope(&memo);
  for (int i = 0; i < 2; ++i) {
    CircList out;
    const std::string msg = abort_message([&] { apply_rules_into(p, hh, 0, out); });
    EXPECT_EQ(msg.rfind("IdentityCirc: circuit is not identity ", 0), 0u) << msg;
  }
}

// An identity of 20 instructions: past the subset table, which aborts with
// its index message, but proved through generated subsets, down to
// assumptions.
TEST(ProofExport, IdentitiesOfTwentyAndMoreInstructions) {
  const IdentityProver& p = small_prover();
  const std::vector<IdentityCirc> ids = derived(p);
  ASSERT_FALSE(ids.empty());
  // A derived identity followed by pairs h h, which rewrite away one by one.
  const IdentityCirc& x = ids.back();
  Circ::Instrs pairs;
  while (x.len() + pairs.size() < 20) {
    pairs.emplace_back(gates::h(), 0, 255);
    pairs.emplace_back(gates::h(), 0, 255);
  }
  const IdentityCirc id = rotate_representative(x.inner().concat(Circ::from_instrs(pairs)));
  ASSERT_GE(id.len(), 20u);
  CaptureLines quiet;
  EXPECT_EQ(abort_message([&] { export_proof(p, id, kBuildLimits); }),
            "candidate subset table out of range: the length is 20 but the index is 20");
  const std::optional<Proof> proof = export_proof(p, id, kBuildLimits, SubsetReach::any_length);
  ASSERT_TRUE(proof);
  ASSERT_FALSE(proof->entries.empty());
  EXPECT_EQ(proof->entries[0].identity, id);
  for (std::size_t i = 0; i < proof->entries.size(); ++i) {
    const ProofEntry& e = proof->entries[i];
    if (!e.premises) {
      EXPECT_TRUE(is_assumption(p, e.identity)) << i;
      continue;
    }
    EXPECT_NE(e.premises->first, i);
    EXPECT_NE(e.premises->second, i);
    EXPECT_LT(e.premises->first, proof->entries.size());
    EXPECT_LT(e.premises->second, proof->entries.size());
  }
}

TEST(ProofExport, ProgressLinesAndTheirCount) {
  const IdentityProver& p = small_prover();
  const std::vector<IdentityCirc> ids = derived(p);
  ASSERT_FALSE(ids.empty());
  const IdentityCirc& root = ids.back();
  CaptureLines out;
  ASSERT_TRUE(export_proof(p, root, kBuildLimits));
  ASSERT_FALSE(out.lines.empty());
  char hex[17];
  std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(root.hash_value()));
  EXPECT_EQ(out.lines[0],
            std::string("Exploring ") + hex + " " + std::to_string(root.len()) + " " + root.text() + " (0 queued)");
}

// The export written out step by step as it is defined: a ProofTable of
// ProofNodes, a priority queue of (length, key), resolve and reaches as
// recursions, and every expansion's pairs from apply_rule_pairs. The lines it
// would print are collected in lines.
class LiteralExport {
 public:
  // A progress line every progress_every expansions.
  LiteralExport(const IdentityProver& p, std::uint64_t progress_every) : p_(p), every_(progress_every) {}

  // Whether the answering search proves id, and the proof unless the
  // export then fails.
  struct Outcome {
    bool proved;
    std::optional<Proof> proof;
  };
  Outcome run(const IdentityCirc& id, const ProverLimits& limits) {
    AnswerResult answer = prove_identity_with_visited(p_, id, limits);
    if (answer.unproved) return {false, std::nullopt};
    visited_ = std::move(answer.visited);
    const std::uint64_t root = id.hash_value();
    if (assumed(id)) {
      t_.insert(id, ProofNode::result(std::nullopt));
      return {true, Proof{extract_proof(t_, root)}};
    }
    t_.insert(id, ProofNode::waiting());
    frontier_.push({id.len(), root});
    std::uint64_t expansions = 0;
    while (!frontier_.empty()) {
      const auto [len, key] = frontier_.top();
      frontier_.pop();
      if (t_.size() > limits.count_limit) {
        lines.push_back("Proof search exceeded limit of " + std::to_string(limits.count_limit) + " states.");
        return {true, std::nullopt};
      }
      std::set<std::uint64_t> seen{key};
      if (reaches(key, root, seen)) {
        ProofTable::Entry* n = t_.find(key);
        if (expansions % every_ == 0) {
          char hex[17];
          std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(key));
          lines.push_back(std::string("Exploring ") + hex + " " + std::to_string(len) + " " + n->key.text() + " (" +
                          std::to_string(frontier_.size()) + " queued)");
        }
        if (!n->value.derived && !n->value.expanded) {
          n->value.expanded = true;
          const IdentityCirc cur = n->key;
          const std::uint64_t budget = limits.additional_size + id.len();
          const std::uint64_t allowance = budget >= cur.len() ? budget - cur.len() : 0;
          for (const auto& [u, s] : apply_rule_pairs(p_, cur, allowance)) {
            if (!known(u) || !known(s)) continue;
            const std::uint64_t hu = u.hash_value(), hs = s.hash_value();
            attach(u, hu, hs, key, "assertion failed: id1hash != key.");
            attach(s, hs, hu, key, "assertion failed: id2hash != key.");
            if (resolve(hu, hs, key)) break;
          }
        }
        ++expansions;
      }
      if (t_.find(root)->value.derived) return {true, Proof{extract_proof(t_, root)}};
    }
    return {true, std::nullopt};
  }

  std::vector<std::string> lines;

 private:
  bool assumed(const IdentityCirc& x) const {
    return std::find(p_.assumptions.begin(), p_.assumptions.end(), x) != p_.assumptions.end();
  }
  bool known(const IdentityCirc& x) const { return p_.known.contains(x) || visited_.contains(x); }

  void attach(const IdentityCirc& x, std::uint64_t hx, std::uint64_t partner, std::uint64_t dependent,
              const char* self_dependency) {
    if (assumed(x)) {
      t_.insert(x, ProofNode::result(std::nullopt));
      return;
    }
    ProofNode& n = t_.get_or_insert_by_hash(hx, x, ProofNode::waiting()).value;
    if (n.derived) return;
    n.notify.emplace_back(partner, dependent);
    if (!n.expanded) {
      if (hx == dependent) abort_with(self_dependency);
      frontier_.push({x.len(), hx});
    }
  }

  bool resolve(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
    const ProofTable::Entry* na = t_.find(a);
    const ProofTable::Entry* nb = t_.find(b);
    ProofTable::Entry* nc = t_.find(c);
    if (na == nullptr || !na->value.derived || nb == nullptr || !nb->value.derived) return false;
    if (nc == nullptr || nc->value.derived) return false;
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> waiting = std::move(nc->value.notify);
    nc->value = ProofNode::result(std::make_pair(a, b));
    for (const auto& [partner, dependent] : waiting) resolve(c, partner, dependent);
    return true;
  }

  bool reaches(std::uint64_t x, std::uint64_t target, std::set<std::uint64_t>& seen) const {
    if (x == target) return true;
    const ProofTable::Entry* n = t_.find(x);
    if (n == nullptr || n->value.derived) return false;
    for (const auto& [partner, dependent] : n->value.notify) {
      if (seen.insert(dependent).second && reaches(dependent, target, seen)) return true;
    }
    return false;
  }

  const IdentityProver& p_;
  std::uint64_t every_;
  IdentitySet visited_;
  ProofTable t_;
  using Queued = std::pair<std::uint64_t, std::uint64_t>;  // (length, key)
  std::priority_queue<Queued, std::vector<Queued>, std::greater<>> frontier_;
};

// The export's proofs and every line it prints are those of the procedure
// written out: for the derived identities of a prover and for identities of
// longer classes than its rules came from (which need longer derivations),
// under two limits; with the lines every 50 expansions, and every expansion
// (each line then shows the frontier's size).
TEST(ProofExport, SameProofsAndLinesAsTheProcedureWrittenOut) {
  const std::vector<Gate16> gs = {gates::h(), gates::cx(), gates::t()};
  CaptureLines quiet;
  const IdentityProver& p = small_prover();
  std::vector<IdentityCirc> ids = derived(p);
  for (const auto& rec : to_identity_circuits(simplify(generate(Evaluator(2), gs, 5).map))) {
    ids.push_back(std::get<0>(rec));
  }
  std::size_t exported = 0, longest = 0;
  for (const std::uint64_t every : {std::uint64_t{1}, kProofProgressEvery}) {
    for (const std::uint64_t k : {std::uint64_t{1}, std::uint64_t{3}}) {
      const ProverLimits limits{k, 2000};
      for (const IdentityCirc& id : ids) {
        quiet.lines.clear();
        LiteralExport literal(p, every);
        const LiteralExport::Outcome want = literal.run(id, limits);
        const auto exported_proof = [&] { return export_proof_reporting_every(p, id, limits, every); };
        if (!want.proved) {
          EXPECT_FALSE(exported_proof()) << id.text();
        } else if (!want.proof) {
          EXPECT_THROW(exported_proof(), Abort) << id.text();
        } else {
          const std::optional<Proof> got = exported_proof();
          ASSERT_TRUE(got) << id.text();
          EXPECT_EQ(*got, *want.proof) << id.text();
          ++exported;
          longest = std::max(longest, literal.lines.size());
        }
        EXPECT_EQ(quiet.lines, literal.lines) << id.text();
      }
    }
  }
  EXPECT_GE(exported, 500u);
  // Some searches expand many nodes.
  EXPECT_GE(longest, 5u);
  // export_proof reports every 50 expansions.
  quiet.lines.clear();
  LiteralExport literal(p, kProofProgressEvery);
  ASSERT_TRUE(literal.run(ids.back(), kBuildLimits).proof);
  ASSERT_TRUE(export_proof(p, ids.back(), kBuildLimits));
  EXPECT_EQ(quiet.lines, literal.lines);
}

TEST(ProofExport, AssumptionsAndUnprovedIdentities) {
  const IdentityProver& p = small_prover();
  CaptureLines out;
  bool saw_proved_assumption = false;
  for (const IdentityCirc& a : p.assumptions) {
    const std::optional<Proof> proof = export_proof(p, a, kBuildLimits);
    if (prove_identity(p, a, kBuildLimits)) {
      EXPECT_FALSE(proof);
    } else {
      saw_proved_assumption = true;
      ASSERT_TRUE(proof);
      EXPECT_EQ(proof->entries, (std::vector<ProofEntry>{{a, std::nullopt}}));
    }
  }
  EXPECT_TRUE(out.lines.empty());
  (void)saw_proved_assumption;
}

TEST(ProofExport, TableLimit) {
  const IdentityProver& p = small_prover();
  for (const IdentityCirc& root : derived(p)) {
    for (std::uint64_t c = 1; c < 40; ++c) {
      if (prove_identity(p, root, {3, c})) continue;
      CaptureLines out;
      ProofTable t;
      const AnswerResult answer = prove_identity_with_visited(p, root, {3, c});
      if (build_proof_table(t, p, root, {3, c}, answer.visited)) continue;
      ASSERT_FALSE(out.lines.empty());
      EXPECT_EQ(out.lines.back(), "Proof search exceeded limit of " + std::to_string(c) + " states.");
      EXPECT_EQ(abort_message([&] { export_proof(p, root, {3, c}); }), "Failed to export proof for proved identity");
      return;
    }
  }
  GTEST_SKIP() << "no identity of the small prover outgrows its table limit";
}

TEST(ProofExport, ExtractNumbersDepthFirstInPreOrder) {
  // root <- (a, b); a <- (c, b); b, c assumptions: pre-order root, a, c, b.
  const Instr32 h0(gates::h(), 0, EMPTY_QUBIT);
  auto ident = [&](std::size_t n) {
    return IdentityCirc::unchecked(Circ(Circ::Instrs(n, h0), Permutation::identity(1)));
  };
  ProofTable t;
  const IdentityCirc root = ident(2), a = ident(4), b = ident(6), c = ident(8);
  t.insert(root, ProofNode::result(std::make_pair(a.hash_value(), b.hash_value())));
  t.insert(a, ProofNode::result(std::make_pair(c.hash_value(), b.hash_value())));
  t.insert(b, ProofNode::result(std::nullopt));
  t.insert(c, ProofNode::result(std::nullopt));
  const std::vector<ProofEntry> e = extract_proof(t, root.hash_value());
  const std::vector<ProofEntry> expected = {
      {root, std::make_pair(1, 3)}, {a, std::make_pair(2, 3)}, {c, std::nullopt}, {b, std::nullopt}};
  EXPECT_EQ(e, expected);

  // A waiting node below the root cannot be numbered into a proof.
  t.insert(c, ProofNode::waiting());
  EXPECT_EQ(abort_message([&] { extract_proof(t, root.hash_value()); }),
            "proof node is not derived: Waiting { expanded: false, notify: [] }");
  EXPECT_EQ(abort_message([&] { extract_proof(t, 12345); }), "no entry found for key");
}

// ---- Ctrl-C -----------------------------------------------------------------

// Stops the test's own thread at its first poll, as the Python hook stops only
// the thread that runs the call (pool threads poll too).
std::thread::id g_caller;
int g_polls = 0;
bool first_poll_hook() { return std::this_thread::get_id() == g_caller && ++g_polls == 1; }

// Stopped at its first poll the export throws, and run again it gives the same
// proof (nothing of the stopped run is kept).
TEST(ProofExport, InterruptStopsTheExport) {
  const IdentityProver& p = small_prover();
  const std::vector<IdentityCirc> ids = derived(p);
  ASSERT_FALSE(ids.empty());
  CaptureLines quiet;
  const IdentityCirc& root = ids.back();
  const std::optional<Proof> whole = export_proof(p, root, kBuildLimits);
  ASSERT_TRUE(whole.has_value());
  g_caller = std::this_thread::get_id();
  g_polls = 0;
  set_interrupt_hook(&first_poll_hook);
  EXPECT_THROW(export_proof(p, root, kBuildLimits), Interrupted);
  set_interrupt_hook(nullptr);
  EXPECT_EQ(g_polls, 1);
  const std::optional<Proof> again = export_proof(p, root, kBuildLimits);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(*again == *whole);
}

}  // namespace
}  // namespace vk
