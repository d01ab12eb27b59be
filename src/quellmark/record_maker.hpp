// Making a record object of a class from its field values, as fast as the
// class allows while doing what object.__setattr__ would.
#pragma once

#include <cstddef>

#include "capi/internals.hpp"
#include "capi/ref.hpp"

namespace quellmark_records {

using capi::ref;

// Makes a record: allocated and stored field by field, or through the class.
// Stored field by field means what object.__setattr__ does; where every field
// is a plain slot of the class (a member descriptor holding an object), the
// stores go straight into the slots, which is what that descriptor's set does
// on a fresh record.
template <std::size_t N>
class record_maker {
 public:
  record_maker(PyObject* cls, bool plain, const capi::name* const (&fields)[N]) : cls_(cls), fields_(fields) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    plain_ = plain && PyType_Check(cls) && type->tp_new == PyBaseObject_Type.tp_new && type->tp_alloc != nullptr;
    direct_ = plain_ && Py_IS_TYPE(cls, &PyType_Type);
    for (std::size_t i = 0; i < N && direct_; ++i) {
      // The class's own getattr finds the descriptor an instance store uses:
      // the metaclass is type, which has no attribute of these names.
      ref descr = ref::steal_nullable(PyObject_GetAttr(cls, fields[i]->get()));
      if (!descr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) capi::fail();
        PyErr_Clear();
        direct_ = false;
        break;
      }
      const Py_ssize_t offset = capi::internals::object_member_offset(descr.get());
      direct_ = offset > 0 && static_cast<std::size_t>(offset) + sizeof(PyObject*) <=
                                  static_cast<std::size_t>(type->tp_basicsize);
      offsets_[i] = offset;
    }
  }

  ref make(PyObject* const (&values)[N]) const {
    if (!plain_) {
      return capi::check(PyObject_Vectorcall(cls_, values, N, nullptr));
    }
    auto* type = reinterpret_cast<PyTypeObject*>(cls_);
    ref obj = capi::check(type->tp_alloc(type, 0));
    for (std::size_t i = 0; i < N; ++i) {
      if (direct_) {
        auto** slot = reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj.get()) + offsets_[i]);
        Py_XSETREF(*slot, Py_NewRef(values[i]));
      } else {
        capi::check(PyObject_GenericSetAttr(obj.get(), fields_[i]->get(), values[i]));
      }
    }
    return obj;
  }

 private:
  PyObject* cls_;
  const capi::name* const* fields_;
  bool plain_ = false;
  bool direct_ = false;
  Py_ssize_t offsets_[N] = {};
};

}  // namespace quellmark_records
