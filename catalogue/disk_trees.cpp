#include "catalogue/disk_trees.h"

#include <algorithm>

#include "catalogue/catalogue.h"
#include "platform/platform.h"

namespace varnotel {
namespace {

bool StrictlyWithin(const std::string& path, const std::string& root) { return path != root && PathWithin(path, root); }

// What path adds to root, which holds it: "" for root itself, else from its
// '/' on ("/B/c").
std::string Below(const std::string& path, const std::string& root) {
  if (path == root) return std::string();
  return root == "/" ? path : path.substr(root.size());
}

std::string JoinInside(const std::string& inside, const std::string& below) {
  if (below.empty()) return inside;
  return inside == "/" ? below : inside + below;
}

// True when a and b are one disk seen through one mount: the folders
// between their places are the folders between their paths inside it.
bool SameMount(const DiskTree& a, const DiskTree& b) {
  if (a.uuid.empty() || a.uuid != b.uuid) return false;
  if (PathWithin(a.tree_path, b.tree_path))
    return a.path_inside == JoinInside(b.path_inside, Below(a.tree_path, b.tree_path));
  if (PathWithin(b.tree_path, a.tree_path))
    return b.path_inside == JoinInside(a.path_inside, Below(b.tree_path, a.tree_path));
  return false;
}

// A statement's text with its text parameters, numbered as they are
// written, so no byte of a path reaches the statement itself.
class StatementText {
 public:
  std::string Param(const std::string& text) {
    params_.push_back(text);
    return "?" + std::to_string(params_.size());
  }
  // "( expression >= ?n AND expression < ?n+1 )": expression names a
  // folder at place or below it.
  std::string Within(const std::string& expression, const std::string& place) {
    const TreePattern pattern = MakeTreePattern(place);
    return "( " + expression + " >= " + Param(pattern.lower) + " AND " + expression + " < " + Param(pattern.upper) +
           " )";
  }
  // Prepares sql, binds every parameter written so far that it uses and
  // steps it once; SQLITE_OK when it ran to its end.
  int Run(const std::string& sql, int* changes = nullptr) const {
    Statement statement(sql);
    if (!statement.ok()) return statement.prepare_result();
    const int count = sqlite3_bind_parameter_count(statement.get());
    for (int i = 1; i <= count && i <= static_cast<int>(params_.size()); ++i) statement.BindText(i, params_[i - 1]);
    const int rc = statement.StepAndReset(changes);
    return rc == SQLITE_DONE || rc == SQLITE_ROW ? SQLITE_OK : rc;
  }

 private:
  std::vector<std::string> params_;
};

// The rows of place from, but those of the places left (inside from), go to
// place to, folder for folder, the two places lying apart. A folder that to
// holds already keeps its rows (read there more lately), and so do the
// places kept (inside to: another disk's trees): the rows that would land
// there are dropped instead.
struct RowMove {
  std::string from;
  std::string to;
  std::vector<std::string> left;
  std::vector<std::string> kept;
};

int MoveRows(const RowMove& move) {
  StatementText sql;
  // Byte for byte: substr of a text would count characters, and a path
  // need not be UTF-8.
  const std::string moved = "CAST( " + sql.Param(MakeTreePattern(move.to).lower) +
                            " || substr( CAST( dirpath AS BLOB ), " +
                            std::to_string(MakeTreePattern(move.from).lower.size() + 1) + " ) AS TEXT )";
  std::string from_rows = sql.Within("dirpath", move.from);
  for (const std::string& place : move.left) from_rows += " AND NOT " + sql.Within("dirpath", place);
  std::string taken = moved + " IN ( SELECT dirpath FROM files WHERE " + sql.Within("dirpath", move.to) + " )";
  for (const std::string& place : move.kept) taken += " OR " + sql.Within(moved, place);
  int rc = sql.Run("DELETE FROM files WHERE " + from_rows + " AND ( " + taken + " )");
  const std::string top = sql.Param(move.to);
  if (rc == SQLITE_OK)
    rc = sql.Run("UPDATE files SET dirpath = " + moved + ", dirpathtoplevel = " + top + " WHERE " + from_rows);
  return rc;
}

int DeleteRows(const std::string& place, const std::vector<std::string>& left, int* deleted) {
  StatementText sql;
  std::string rows = sql.Within("dirpath", place);
  for (const std::string& inside : left) rows += " AND NOT " + sql.Within("dirpath", inside);
  return sql.Run("DELETE FROM files WHERE " + rows, deleted);
}

// Whether the catalogue holds a row at or below a place; rc is SQLITE_OK,
// or the code of the failed read (has is then false).
struct RowsAt {
  int rc = SQLITE_OK;
  bool has = false;
};

RowsAt HasRows(const std::string& place) {
  RowsAt found;
  Statement any("SELECT 1 FROM files WHERE dirpath >= ?1 AND dirpath < ?2 LIMIT 1");
  if (!any.ok()) {
    found.rc = any.prepare_result();
    return found;
  }
  const TreePattern pattern = MakeTreePattern(place);
  any.BindText(1, pattern.lower);
  any.BindText(2, pattern.upper);
  const int rc = any.ForEachRow([&found](sqlite3_stmt*) { found.has = true; });
  found.rc = rc == SQLITE_DONE ? SQLITE_OK : rc;
  return found;
}

int Run(Statement& statement) {
  if (!statement.ok()) return statement.prepare_result();
  const int rc = statement.StepAndReset();
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

int WriteRecord(const DiskTree& tree) {
  Statement write(
      "INSERT INTO trees ( uuid, pathinside, label, treepath, setaside, lastseen ) VALUES ( ?1, ?2, ?3, ?4, ?5, ?6 ) "
      "ON CONFLICT ( uuid, pathinside ) DO UPDATE SET label = excluded.label, treepath = excluded.treepath, "
      "setaside = excluded.setaside, lastseen = excluded.lastseen");
  if (!write.ok()) return write.prepare_result();
  write.BindText(1, tree.uuid);
  write.BindText(2, tree.path_inside);
  write.BindText(3, tree.label);
  write.BindText(4, tree.tree_path);
  write.BindInt64(5, tree.set_aside ? 1 : 0);
  write.BindInt64(6, tree.last_seen);
  return Run(write);
}

// One transaction of its own, or a part of the scan's that can be taken
// back alone.
class Savepoint {
 public:
  Savepoint() : result_(RunOnce("SAVEPOINT followdisktree")) {}
  int result() const { return result_; }
  // Keeps what was done when result is SQLITE_OK, else takes it back.
  // Returns the first failure.
  int End(int result) {
    if (result_ != SQLITE_OK) return result_;
    if (result != SQLITE_OK) RunOnce("ROLLBACK TO followdisktree");
    const int released = RunOnce("RELEASE followdisktree");
    if (released != SQLITE_OK) RunOnce("ROLLBACK TO followdisktree");
    return result != SQLITE_OK ? result : released;
  }

 private:
  int result_;
};

class TreeFollower {
 public:
  TreeFollower(const std::string& tree_path, const FileSystemIdentity& here, const IdentityLookup& identity_at,
               int64_t now, FollowedTree* out)
      : identity_at_(identity_at), out_(out) {
    here_.uuid = here.uuid;
    here_.path_inside = here.path_inside;
    here_.label = here.label;
    here_.tree_path = tree_path;
    here_.last_seen = now;
  }

  int Run() {
    int rc = SQLITE_OK;
    trees_ = LoadDiskTrees(&rc);
    if (rc != SQLITE_DONE) return rc;
    rc = ClearPlace();
    if (rc == SQLITE_OK) rc = ClearPlaceOfOwner();
    if (rc == SQLITE_OK && !here_.uuid.empty()) rc = BringOwnRows();
    return rc;
  }

 private:
  const std::string& place() const { return here_.tree_path; }

  bool StillThere(const DiskTree& tree) const {
    const FileSystemIdentity found = identity_at_(tree.tree_path);
    return found.known() && found.uuid == tree.uuid && found.path_inside == tree.path_inside;
  }

  bool Kept(const DiskTree& tree) const { return std::find(kept_.begin(), kept_.end(), tree.tree_path) != kept_.end(); }

  // The places of the records not set aside strictly inside where.
  std::vector<std::string> LiveInside(const std::string& where) const {
    std::vector<std::string> places;
    for (const DiskTree& tree : trees_)
      if (!tree.set_aside && StrictlyWithin(tree.tree_path, where)) places.push_back(tree.tree_path);
    return places;
  }

  // Those of them whose rows do not go with of's: other disks, and the
  // records found valid at the place.
  std::vector<std::string> LeftInside(const DiskTree& of) const {
    std::vector<std::string> places;
    for (const DiskTree& tree : trees_)
      if (!tree.set_aside && StrictlyWithin(tree.tree_path, of.tree_path) && (Kept(tree) || !SameMount(tree, of)))
        places.push_back(tree.tree_path);
    return places;
  }

  // Moves the rows of tree, with those of the records of its disk inside
  // it, to where they are kept while the disk is away.
  int SetAside(DiskTree& tree) {
    int rc = MoveRows({tree.tree_path, SetAsidePlace(tree.uuid, tree.path_inside), LeftInside(tree), {}});
    for (DiskTree& other : trees_) {
      if (rc != SQLITE_OK) break;
      if (other.set_aside || Kept(other) || !PathWithin(other.tree_path, tree.tree_path) || !SameMount(other, tree))
        continue;
      other.set_aside = true;
      rc = WriteRecord(other);
    }
    return rc;
  }

  // The rows at the place and below it must be of the file systems found
  // there: the records found valid are kept, then the others are set aside,
  // outermost first, each with the records of its disk inside it.
  int ClearPlace() {
    std::vector<DiskTree*> stale;
    for (DiskTree& tree : trees_) {
      if (tree.set_aside || !PathWithin(tree.tree_path, place())) continue;
      // Another disk's tree inside this one keeps its rows while that disk
      // is mounted there.
      if (SameMount(tree, here_) || (tree.tree_path != place() && StillThere(tree))) {
        kept_.push_back(tree.tree_path);
      } else {
        stale.push_back(&tree);
      }
    }
    std::sort(stale.begin(), stale.end(),
              [](const DiskTree* a, const DiskTree* b) { return a->tree_path.size() < b->tree_path.size(); });
    for (DiskTree* tree : stale) {
      if (tree->set_aside) continue;  // went with a tree of its disk around it
      const DiskTree before = *tree;
      if (const int rc = SetAside(*tree); rc != SQLITE_OK) return rc;
      out_->set_aside.push_back(before);
    }
    return SQLITE_OK;
  }

  // The record of the nearest folder above the place: the rows at the place
  // are that disk's, and while it is not at its place all of its rows are
  // kept aside for it.
  int ClearPlaceOfOwner() {
    DiskTree* owner = nullptr;
    for (DiskTree& tree : trees_)
      if (!tree.set_aside && StrictlyWithin(place(), tree.tree_path) &&
          (owner == nullptr || tree.tree_path.size() > owner->tree_path.size()))
        owner = &tree;
    owner_maps_here_ = owner != nullptr && SameMount(*owner, here_);
    if (owner == nullptr || owner_maps_here_ || StillThere(*owner)) return SQLITE_OK;
    const DiskTree before = *owner;
    const int rc = SetAside(*owner);
    if (rc == SQLITE_OK) out_->set_aside.push_back(before);
    return rc;
  }

  DiskTree* Record(const std::string& path_inside) {
    for (DiskTree& tree : trees_)
      if (tree.uuid == here_.uuid && tree.path_inside == path_inside) return &tree;
    return nullptr;
  }

  // The nearest record of this disk at or above its path inside: where
  // the rows kept aside for it were last seen.
  std::optional<DiskTree> LastSeen() const {
    const DiskTree* nearest = nullptr;
    for (const DiskTree& tree : trees_)
      if (tree.uuid == here_.uuid && PathWithin(here_.path_inside, tree.path_inside) &&
          (nearest == nullptr || tree.path_inside.size() > nearest->path_inside.size()))
        nearest = &tree;
    if (nearest == nullptr) return std::nullopt;
    DiskTree seen = *nearest;
    seen.tree_path = JoinInside(seen.tree_path, Below(here_.path_inside, seen.path_inside));
    return seen;
  }

  // This disk's rows, from its last place and from where they were kept
  // aside, come to the place; then its record names the place.
  int BringOwnRows() {
    DiskTree* own = Record(here_.path_inside);
    const std::optional<DiskTree> seen = LastSeen();
    int rc = SQLITE_OK;
    bool from_last_place = false;
    if (own != nullptr && !own->set_aside && own->tree_path != place()) {
      // A last place that holds the place, or lies inside it, is left by
      // way of the kept-aside place: one move could not tell its rows from
      // those it brings.
      if (PathWithin(place(), own->tree_path) || PathWithin(own->tree_path, place())) {
        rc = SetAside(*own);
      } else {
        const RowsAt rows = HasRows(own->tree_path);
        rc = rows.rc;
        from_last_place = rows.has;
      }
    }
    bool from_aside = false;
    const std::string aside = SetAsidePlace(here_.uuid, here_.path_inside);
    if (rc == SQLITE_OK) {
      const RowsAt rows = HasRows(aside);
      rc = rows.rc;
      from_aside = rows.has;
    }
    // What lies at the place that no record accounts for was left by
    // whatever was there before: it gives way to this disk's rows.
    const std::vector<std::string> kept = LiveInside(place());
    if (rc == SQLITE_OK && (from_last_place || from_aside) && !owner_maps_here_)
      rc = DeleteRows(place(), kept, &out_->dropped_rows);
    if (rc == SQLITE_OK && from_last_place) rc = MoveFromLastPlace(*own, kept);
    if (rc == SQLITE_OK && from_aside) rc = MoveRows({aside, place(), {}, kept});
    if (rc == SQLITE_OK) rc = ReviveRecordsInside();
    if (rc == SQLITE_OK) rc = WriteRecord(here_);
    if (rc == SQLITE_OK && (from_last_place || from_aside)) out_->moved_from = seen;
    return rc;
  }

  // The records of this disk's trees inside its last place move with it.
  int MoveFromLastPlace(const DiskTree& own, const std::vector<std::string>& kept) {
    const std::string last = own.tree_path;
    int rc = MoveRows({last, place(), LeftInside(own), kept});
    for (DiskTree& tree : trees_) {
      if (rc != SQLITE_OK) break;
      if (tree.set_aside || !StrictlyWithin(tree.tree_path, last) || !SameMount(tree, own)) continue;
      tree.tree_path = place() + Below(tree.tree_path, last);
      rc = WriteRecord(tree);
    }
    return rc;
  }

  // The records of this disk kept aside below its path inside are at their
  // folders below the place again: their rows came with the place's.
  int ReviveRecordsInside() {
    for (DiskTree& tree : trees_) {
      if (!tree.set_aside || tree.uuid != here_.uuid || !StrictlyWithin(tree.path_inside, here_.path_inside)) continue;
      tree.set_aside = false;
      tree.tree_path = JoinInside(place(), Below(tree.path_inside, here_.path_inside));
      if (const int rc = WriteRecord(tree); rc != SQLITE_OK) return rc;
    }
    return SQLITE_OK;
  }

  const IdentityLookup& identity_at_;
  FollowedTree* out_;
  DiskTree here_;
  std::vector<DiskTree> trees_;
  std::vector<std::string> kept_;  // places inside the place whose records were found valid
  bool owner_maps_here_ = false;
};

}  // namespace

std::string DiskName(const std::string& uuid, const std::string& label) {
  return label.empty() ? uuid : label + " (" + uuid + ")";
}

std::string SetAsidePlace(const std::string& uuid, const std::string& path_inside) {
  return "disk:" + uuid + (path_inside == "/" ? std::string() : path_inside);
}

std::vector<DiskTree> LoadDiskTrees(int* result) {
  std::vector<DiskTree> trees;
  Statement select("SELECT uuid, pathinside, label, treepath, setaside, lastseen FROM trees");
  const int rc = select.ForEachRow([&trees](sqlite3_stmt* row) {
    DiskTree tree;
    tree.uuid = ColumnText(row, 0);
    tree.path_inside = ColumnText(row, 1);
    tree.label = ColumnText(row, 2);
    tree.tree_path = ColumnText(row, 3);
    tree.set_aside = sqlite3_column_int64(row, 4) != 0;
    tree.last_seen = sqlite3_column_int64(row, 5);
    trees.push_back(std::move(tree));
  });
  if (result != nullptr) *result = rc;
  return trees;
}

FollowedTree FollowDiskTree(const std::string& tree_path, const FileSystemIdentity& here,
                            const IdentityLookup& identity_at, int64_t now) {
  FollowedTree followed;
  // No statement of the other side's scan comes between the look-ups and
  // the moves.
  ConnectionLock lock;
  Savepoint savepoint;
  if (savepoint.result() != SQLITE_OK) {
    followed.result = savepoint.result();
    return followed;
  }
  TreeFollower follower(tree_path, here, identity_at, now, &followed);
  followed.result = savepoint.End(follower.Run());
  if (followed.result != SQLITE_OK) followed = FollowedTree{followed.result, std::nullopt, {}, 0};
  return followed;
}

}  // namespace varnotel
