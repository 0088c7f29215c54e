// The parameter form of the desktop program: one field per value of the
// parameter table, grouped by section, with units, tooltips and ranges.  A
// value the reader would refuse is marked in place with the reader's message
// as soon as it is typed, before any run.
#pragma once
#include <QWidget>

#include <map>
#include <optional>
#include <string>

#include "model/params.h"

class QLabel;
class QLineEdit;
class QToolBox;
class QVBoxLayout;

namespace plasmosim::display {

class ParamPanel : public QWidget {
 public:
  explicit ParamPanel(QWidget* parent = nullptr);

  // Loads a parameter file of either format, with the --set values `ov`
  // typed into the form; InputError when it cannot be read even value by
  // value (the form then keeps what it had).
  void load(const std::string& path, const Overrides& ov);
  const std::string& file() const { return path_; }

  void set_seed(uint64_t seed);
  // Types into the seed's field / the field of `name`, as a person would;
  // false when the form has no such field.
  void type_seed(const std::string& text);
  bool type_value(const std::string& name, const std::string& text);

  // The values as edited, read as a run reads them, and the seed.  On a
  // refusal or a stop: nothing, the field at fault marked and `why` the
  // reader's message.
  std::optional<ParamSet> checked(uint64_t& seed, std::string& why);
  // The values as edited, without the checks (for saving); InputError for a
  // field that holds no number.
  ParamSet values() const;
  // The edits as overrides of the file's values.
  Overrides edits() const;
  // The message a field is marked with, empty when none; nothing when the
  // form has no field of that name.
  std::optional<std::string> mark_of(const std::string& name) const;

 private:
  struct Field {
    QLineEdit* edit = nullptr;
    QLabel* note = nullptr;
    QLabel* was = nullptr;  // the file's value, shown when the field differs
    std::string file_text;  // the value as the file holds it
  };
  void rebuild(const ParamSet& ps, const std::map<std::string, std::string>& keep);
  void changed();
  void mark(const std::string& name, const std::string& why);
  void clear_marks();

  std::string path_, text_;
  ParamSet file_values_;
  std::map<std::string, Field> fields_;
  QLabel* title_ = nullptr;
  QLineEdit* seed_ = nullptr;
  QLabel* status_ = nullptr;
  QToolBox* groups_ = nullptr;
  QVBoxLayout* box_ = nullptr;
};

}  // namespace plasmosim::display
