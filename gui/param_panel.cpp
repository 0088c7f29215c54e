// The parameter form: its fields follow the parameter table and the counts
// of the file (Nclas names the fields of glucose and lactate, Nfase says how
// many phase values there are); every check is the reader's own.
#include "gui/param_panel.h"

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QToolBox>
#include <QVBoxLayout>

#include <cctype>
#include <charconv>

#include "model/errors.h"
#include "params/memory.h"
#include "params/param_files.h"
#include "params/reader.h"
#include "params/table.h"

namespace plasmosim::display {

namespace {

// Both a field's first text and the file text it is compared with come from here, so an untouched
// field matches character for character. Whole numbers go through int64_t and print without a
// fraction.
std::string text_of(const ParamEntry& e) {
  return e.is_int ? std::to_string(static_cast<int64_t>(e.value)) : real_text(static_cast<float>(e.value));
}

// The parameter a message of the reader is about: "parameter NAME", "--set
// NAME=", or a name the message starts with (the model's stops).
std::string culprit(const std::string& why, const std::map<std::string, std::string>& names) {
  // Only the first place each lead occurs is tried. The name runs to the first character that is
  // not a letter or digit, and counts only if it is a key of names.
  for (const std::string lead : {"parameter ", "--set "}) {
    const size_t at = why.find(lead);
    if (at == std::string::npos) continue;
    const size_t b = at + lead.size();
    size_t e = b;
    while (e < why.size() && (std::isalnum(static_cast<unsigned char>(why[e])))) ++e;
    std::string n = why.substr(b, e - b);
    if (names.count(n)) return n;
  }
  // Otherwise the text after the last ": " must start with a name. The space required after it
  // keeps a short name from matching the beginning of a longer one.
  const size_t colon = why.rfind(": ");
  const std::string tail = colon == std::string::npos ? why : why.substr(colon + 2);
  for (const auto& [n, unused] : names)
    if (tail.rfind(n + " ", 0) == 0) return n;
  return "";
}

// The reader's message about a value typed into the form: "--set NAME=V: why"
// as the form shows it, naming the parameter.
std::string form_message(const std::string& why) {
  if (why.rfind("--set ", 0) != 0) return why;
  // An '=' beyond the first ": " belongs to the reason, so such a message stays as it is. "--set
  // Nfase=x: bad" has eq 11 and colon 13, giving name "Nfase", value "x" and the result "parameter
  // Nfase = x: bad".
  const size_t eq = why.find('='), colon = why.find(": ");
  if (eq == std::string::npos || colon == std::string::npos || eq > colon) return why;
  return "parameter " + why.substr(6, eq - 6) + " = " + why.substr(eq + 1, colon - eq - 1) + ": " +
         why.substr(colon + 2);
}

}  // namespace

ParamPanel::ParamPanel(QWidget* parent) : QWidget(parent) {
  box_ = new QVBoxLayout(this);
  title_ = new QLabel("no parameter file");
  title_->setWordWrap(true);
  box_->addWidget(title_);
  auto* seed_row = new QHBoxLayout;
  seed_row->addWidget(new QLabel("Seed"));
  seed_ = new QLineEdit("0");
  seed_->setObjectName("seed");
  seed_->setToolTip("replicate: 0 is the model's run, any other number starts every random stream apart");
  seed_row->addWidget(seed_);
  // editingFinished comes on Return or loss of focus, not from setText, so a half-typed seed is
  // not checked.
  connect(seed_, &QLineEdit::editingFinished, this, [this] { changed(); });
  box_->addLayout(seed_row);
  status_ = new QLabel;
  status_->setWordWrap(true);
  status_->setStyleSheet("color: #a00000");
  box_->addWidget(status_);
  groups_ = new QToolBox;
  auto* scroll = new QScrollArea;
  scroll->setWidget(groups_);
  scroll->setWidgetResizable(true);
  box_->addWidget(scroll, 1);
  setMinimumWidth(330);
}

void ParamPanel::load(const std::string& path, const Overrides& ov) {
  // The reads come before any member is assigned: if one throws, the form keeps its previous file
  // and fields.
  const std::string text = read_param_text(path);
  const ParamSet ps = read_params(text, path, {}, false);
  // The file's own values stay apart from those with ov applied, so edits() later reports the
  // overrides as differences from the file.
  const ParamSet typed = ov.empty() ? ps : read_params(text, path, ov, false);
  path_ = path;
  text_ = text;
  file_values_ = ps;
  title_->setText(QString::fromStdString(path));
  title_->setToolTip(QString::fromStdString(path));
  std::map<std::string, std::string> keep;
  for (const auto& e : typed.entries)
    if (e.overridden) keep[e.name] = text_of(e);
  rebuild(typed, keep);
  changed();
}

// Sets the text without running a check; type_seed() also emits the signal and so acts like a user
// finishing the field.
void ParamPanel::set_seed(uint64_t seed) { seed_->setText(QString::number(seed)); }

void ParamPanel::type_seed(const std::string& text) {
  seed_->setText(QString::fromStdString(text));
  emit seed_->editingFinished();
}

bool ParamPanel::type_value(const std::string& name, const std::string& text) {
  const auto it = fields_.find(name);
  if (it == fields_.end()) return false;
  it->second.edit->setText(QString::fromStdString(text));
  // The slot runs changed(), which may rebuild the form and empty fields_, so the iterator must
  // not be used after this line.
  emit it->second.edit->editingFinished();
  return true;
}

Overrides ParamPanel::edits() const {
  Overrides ov;
  for (const auto& e : file_values_.entries) {
    const auto it = fields_.find(e.name);
    if (it == fields_.end()) continue;
    const std::string now = it->second.edit->text().trimmed().toStdString();
    // The comparison is of text, not numbers: where the file's value shows as 1, typing 1.0 counts
    // as an edit. An emptied field is passed on as an empty value.
    if (now != it->second.file_text) ov.emplace_back(e.name, now);
  }
  // Values the file's counts did not have (more phases typed in): after.
  for (const auto& [name, f] : fields_) {
    bool in_file = false;
    for (const auto& e : file_values_.entries) in_file |= e.name == name;
    // There is no file text to compare with here, so such a field is handed over even when nobody
    // has touched it.
    if (!in_file) ov.emplace_back(name, f.edit->text().trimmed().toStdString());
  }
  return ov;
}

// Exceptions of the reader pass through to the caller, unlike in checked(), which turns them into
// marks.
ParamSet ParamPanel::values() const { return read_params(text_, path_, edits(), false); }

std::optional<ParamSet> ParamPanel::checked(uint64_t& seed, std::string& why) {
  clear_marks();
  std::optional<ParamSet> ps;
  try {
    ps = read_params(text_, path_, edits(), true);
    check_memory(*ps);
  } catch (const std::exception& e) {
    why = form_message(e.what());
    // The notice is put in front only after form_message(), which recognises "--set " only at the
    // very start of the text.
    if (dynamic_cast<const Stop*>(&e)) why = std::string(kStopNotice) + " " + why;
    std::map<std::string, std::string> names;
    for (const auto& [n, f] : fields_) names[n] = n;
    mark(culprit(why, names), why);
  }
  // The seed: a whole number, checked as --seed is.
  const std::string st = seed_->text().trimmed().toStdString();
  const auto r = std::from_chars(st.data(), st.data() + st.size(), seed);
  // The whole text must be used up: "12x" parses as 12 but stops at the x and is refused. The seed
  // may then already hold 12, so it means something only when a set is returned.
  const bool seed_ok = !st.empty() && r.ec == std::errc() && r.ptr == st.data() + st.size() && st[0] != '+';
  seed_->setStyleSheet(seed_ok ? "" : "background: #ffd0d0");
  // When the reader gave no set, its message stays in why and in the status line; a bad seed then
  // shows only by its colour.
  if (!ps) return std::nullopt;
  if (!seed_ok) {
    why = "seed " + st + ": expected a whole number from 0 to 18446744073709551615";
    status_->setText(QString::fromStdString(why));
    return std::nullopt;
  }
  return ps;
}

std::optional<std::string> ParamPanel::mark_of(const std::string& name) const {
  const auto it = fields_.find(name);
  if (it == fields_.end()) return std::nullopt;
  // No value means no such field, an empty string means an unmarked one. isHidden() asks about the
  // note itself, so a mark on a closed page is still reported.
  return it->second.note->isHidden() ? std::string() : it->second.note->text().toStdString();
}

void ParamPanel::clear_marks() {
  for (auto& [n, f] : fields_) {
    f.edit->setStyleSheet("");
    f.note->hide();
    // The file's value beside a field that differs from it.
    f.was->setVisible(f.edit->text().trimmed().toStdString() != f.file_text);
  }
  status_->clear();
}

void ParamPanel::mark(const std::string& name, const std::string& why) {
  // The status line is set before the lookup, so a message for which culprit() found no name is
  // still shown.
  status_->setText(QString::fromStdString(why));
  const auto it = fields_.find(name);
  if (it == fields_.end()) return;
  it->second.edit->setStyleSheet("background: #ffd0d0");
  it->second.note->setText(QString::fromStdString(why));
  it->second.note->show();
  // The grid layout made the page the parent of the edit, so this opens the page with the marked
  // field.
  groups_->setCurrentWidget(it->second.edit->parentWidget());
}

// After every edit: the counts may have renamed or added values; then the
// reader's verdict on the whole set.
void ParamPanel::changed() {
  // Taken before rebuild() empties fields_, so typed text survives under every name that still
  // exists.
  std::map<std::string, std::string> keep;
  for (const auto& [n, f] : fields_) keep[n] = f.edit->text().trimmed().toStdString();
  try {
    const ParamSet now = read_params(text_, path_, edits(), false);
    bool same = now.entries.size() == fields_.size();
    // Equal size is not enough, since a renamed value leaves the number of entries unchanged.
    // Without a change of names the widgets stay, and with them the focus.
    for (const auto& e : now.entries) same = same && fields_.count(e.name);
    if (!same) rebuild(now, keep);
  } catch (const std::exception&) {
    // (a field that holds no number: the check below marks it)
  }
  // Both results are dropped; the call is made for the marks and the status line it sets.
  uint64_t seed = 0;
  std::string why;
  checked(seed, why);
}

void ParamPanel::rebuild(const ParamSet& ps, const std::map<std::string, std::string>& keep) {
  const auto& table = param_table();
  while (groups_->count() > 0) {
    QWidget* w = groups_->widget(0);
    groups_->removeItem(0);
    // removeItem() does not delete the page. This may run inside a signal from a field on that
    // page, so deletion waits for the event loop.
    w->deleteLater();
  }
  fields_.clear();
  for (int g = 0; g < kParamGroups; ++g) {
    auto* page = new QWidget;
    auto* grid = new QGridLayout(page);
    int row = 0;
    for (const auto& e : ps.entries) {
      const ParamInfo& p = table[static_cast<size_t>(e.row)];
      if (static_cast<int>(p.group) != g) continue;
      std::string file_text, from;
      // An entry missing from the file leaves from empty, which selects the "not in the file"
      // wording in the tip and beside the field.
      for (const auto& fe : file_values_.entries)
        if (fe.name == e.name) {
          file_text = text_of(fe);
          from = fe.file + ":" + std::to_string(fe.line);
        }
      std::string tip = std::string(p.description) + (p.unit ? std::string(" [") + p.unit + "]" : std::string()) +
                        "\nallowed: " + range_text(p) + "\nline " + std::to_string(p.line) + ", value " +
                        std::to_string(p.pos) + " of the 122-line format" +
                        (from.empty() ? std::string("\nnot in the file (its counts have no such value)")
                                      : "\nin the file: " + file_text + " (" + from + ")");
      auto* label = new QLabel(QString::fromStdString(e.name));
      label->setToolTip(QString::fromStdString(tip));
      auto* edit = new QLineEdit;
      edit->setObjectName(QString::fromStdString("param:" + e.name));
      edit->setToolTip(QString::fromStdString(tip));
      const auto k = keep.find(e.name);
      // Kept text wins over the parsed value, so the user's own spelling stays.
      edit->setText(QString::fromStdString(k != keep.end() ? k->second : text_of(e)));
      auto* unit = new QLabel(p.unit ? p.unit : "");
      auto* note = new QLabel;
      note->setWordWrap(true);
      note->setStyleSheet("color: #a00000");
      note->hide();
      auto* was = new QLabel(QString::fromStdString(from.empty() ? "not in the file" : "file: " + file_text));
      was->setStyleSheet("color: #606060");
      was->setVisible(edit->text().trimmed().toStdString() != file_text);
      grid->addWidget(label, row, 0);
      grid->addWidget(edit, row, 1);
      grid->addWidget(unit, row, 2);
      grid->addWidget(was, row, 3);
      grid->addWidget(note, row + 1, 0, 1, 4);
      // Each parameter takes two grid rows, the second for its note across all four columns: the
      // third one sits in rows 4 and 5.
      row += 2;
      // The pointers are borrowed: the page owns the widgets, so fields_ has to be emptied
      // whenever the pages go.
      fields_[e.name] = Field{edit, note, was, file_text};
      connect(edit, &QLineEdit::editingFinished, this, [this] { changed(); });
    }
    if (row == 0) {
      // A group without entries gets no page; this one was never added to groups_ and has no
      // parent to delete it.
      delete page;
      continue;
    }
    // The empty row after the last entry takes the spare height and keeps the fields together at
    // the top.
    grid->setRowStretch(row, 1);
    groups_->addItem(page, group_title(static_cast<ParamGroup>(g)));
  }
}

}  // namespace plasmosim::display
