// Host bridges: process-wide records of the Python objects the host package
// hands to the native core once, at import, through a module function whose
// parameters are the handles (all required; keyword-only unless the bridge
// lets its first handles be passed by position). One list declares
// a bridge; it yields the slot enum, one reader per slot, the owned storage,
// the installer's keyword table and so its text signature:
//
//   #define VN_PROBE_BRIDGE(HANDLE, MADE) HANDLE(marker_cls) MADE(empty) HANDLE(make)
//   VN_BRIDGE_RECORD(ProbeBridge, VN_PROBE_BRIDGE);
//   inline constexpr BridgeInfo kProbeInfo{"_install_probe_bridge", "Install ...", "probe bridge not installed"};
//   using ProbeCell = HostBridge<ProbeBridge, kProbeInfo, fill_made_slots>;
//   ... ProbeCell::method_def() in a module's method table; ProbeCell::get()->make() ...
//
// A MADE slot is no parameter: the installer's `Complete` hook fills it (and
// may refuse the handles with an error) before the record is offered. The
// first record offered stays for the life of the process; a later or racing
// install returns None and its record is released.
#pragma once
#include <Python.h>

#include <cstddef>
#include <memory>

#include "args.hpp"
#include "entry.hpp"
#include "errors.hpp"
#include "nomem.hpp"
#include "ref.hpp"
#include "set_once.hpp"

namespace vn {

// What a bridge declares besides its handles.
struct BridgeInfo {
  const char* installer;  // the module function's name
  const char* summary;    // its docstring after the text signature
  const char* missing;    // the internal error's text while nothing is installed
  int positional = 0;     // how many leading handles may also be passed by position
};

#define VN_BRIDGE_SLOT_ID(name) name,
#define VN_BRIDGE_SLOT_TEXT(name) #name,
#define VN_BRIDGE_PARAM(name) ::vn::Param{#name, true},
#define VN_BRIDGE_HANDLE_SLOT(name) Slot::name,
#define VN_BRIDGE_SKIP(name)
#define VN_BRIDGE_READER(name) \
  PyObject* name() const noexcept { return slots[static_cast<size_t>(Slot::name)].get(); }

// The record `Record` of the bridge list `LIST(HANDLE, MADE)`.
#define VN_BRIDGE_RECORD(Record, LIST)                                                              \
  struct Record {                                                                                   \
    enum class Slot : int { LIST(VN_BRIDGE_SLOT_ID, VN_BRIDGE_SLOT_ID) kCount };                    \
    static constexpr ::vn::Param kParams[] = {LIST(VN_BRIDGE_PARAM, VN_BRIDGE_SKIP)};               \
    static constexpr Slot kHandleSlots[] = {LIST(VN_BRIDGE_HANDLE_SLOT, VN_BRIDGE_SKIP)};           \
    static constexpr const char* kSlotNames[] = {LIST(VN_BRIDGE_SLOT_TEXT, VN_BRIDGE_SLOT_TEXT)};   \
    static constexpr const char* name_of(Slot s) noexcept { return kSlotNames[static_cast<size_t>(s)]; } \
    ::vn::Ref slots[static_cast<size_t>(Slot::kCount)];                                             \
    PyObject* operator[](Slot s) const noexcept { return slots[static_cast<size_t>(s)].get(); }     \
    LIST(VN_BRIDGE_READER, VN_BRIDGE_READER)                                                        \
  }

template <class Record>
int no_completion(Record&) noexcept {
  return 0;
}

// The set-once cell of one bridge and its installer. `Complete(record)`
// fills the made slots and checks the handles: 0, or -1 with the error set
// (nothing is stored then).
template <class Record, const BridgeInfo& Info, int (*Complete)(Record&) noexcept = no_completion<Record>>
class HostBridge {
 public:
  static constexpr int kHandles = static_cast<int>(sizeof(Record::kParams) / sizeof(Param));

  // The installed record, or nullptr with the internal error `Info.missing`.
  static const Record* get() noexcept {
    const Record* r = cell_.get();
    if (!r) internal_error(Info.missing);
    return r;
  }
  // The installed record or nullptr, without setting an error.
  static const Record* if_installed() noexcept { return cell_.get(); }

  // The installer's method-table row: `installer($module, /, *, handles...)`,
  // with the `*` after the positional handles.
  static PyMethodDef method_def() noexcept {
    return {Info.installer, VN_FASTCALL(install), METH_FASTCALL | METH_KEYWORDS,
            signature_doc(sig_, Info.installer, "$module, /", Info.summary)};
  }

 private:
  static PyObject* install(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* given[kHandles];
    if (!parse_args(sig_, args, nargs, kwnames, given)) return nullptr;
    std::unique_ptr<Record> rec = try_make_unique<Record>();
    if (!rec) return nullptr;
    for (int i = 0; i < kHandles; ++i) {
      rec->slots[static_cast<size_t>(Record::kHandleSlots[i])] = Ref::borrow(given[i]);
    }
    if (Complete(*rec) < 0) return nullptr;
    cell_.offer(std::move(rec));
    Py_RETURN_NONE;
  }

  static inline SetOnce<Record> cell_;
  static inline constinit const Signature sig_{Info.installer, Record::kParams, kHandles, Info.positional};
};

}  // namespace vn
