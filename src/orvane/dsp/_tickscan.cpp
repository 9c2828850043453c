// orvane.dsp._tickscan: the compiled beat-detection kernels for the service's beat detector.
//
// The module is loaded into an embedded runtime and must need nothing but the C library: no
// libpython (symbols come from the loading process), no C++ runtime (no exceptions, RTTI,
// allocation or guarded statics here). It keeps no state between calls.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>

// Must be defined before the array headers are included, since they read it to decide which older
// declarations to hide.
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <cstring>

#include "kernels.hpp"

#ifndef ORVANE_TARGET_PY_MAJOR
#error "ORVANE_TARGET_PY_MAJOR and ORVANE_TARGET_PY_MINOR name the runtime version the build targets"
#endif

namespace {

using orvane::dsp::BeatOutput;
using orvane::dsp::BlockParams;
using orvane::dsp::CarriedState;
using orvane::dsp::VoteCounts;

// Used in messages and the kernel repr.
constexpr const char kModuleName[] = "orvane.dsp._tickscan";

constexpr const char kModuleDoc[] =
    "Compiled beat-detection kernels detect_core and detect_hold.\n\n"
    "They are twins of the service's reference implementation of the same kernels: same arguments,\n"
    "same seven-element results, same arithmetic in the same order. Every operation and comparison\n"
    "is done in IEEE 754 double precision in the reference's order, without reordering, fused\n"
    "operations or other fast-math shortcuts, so results are bit-identical to the reference; a\n"
    "32-bit envelope is widened to double sample by sample before any use. Each function picks its\n"
    "\"float\" (32-bit) or \"double\" (64-bit) variant from the envelope; both are also reachable\n"
    "by key, e.g. detect_core[\"double\"].";

// The texts are macros so that the preprocessor can join them with the signature line into one
// literal for the variants.
#define ORVANE_CORE_DOC "Plain rising edge: previous sample under the line, this one on or over it."
#define ORVANE_HOLD_DOC                                                                          \
    "Sliding pair of 1 ms windows. vote_state holds four values in this order: wi, left_below, " \
    "right_above, latched."
// This list repeats the names in kCoreNames for display only; binding uses the arrays, so a
// renamed or moved argument has to change in both places.
#define ORVANE_CORE_PARAMS                                                                        \
    "env, th_high, th_low, pre_samples, post_samples, min_sep_s, sample_rate_hz, global_time_s, " \
    "prev_env, armed, has_last_beat, last_beat_s"

// These plain texts become the __doc__ of the dispatching objects, which get their signature by
// another route, through kernel_get_signature.
constexpr const char kCoreDoc[] = ORVANE_CORE_DOC;
constexpr const char kHoldDoc[] = ORVANE_HOLD_DOC;
// The variants carry their argument names ahead of the text; the runtime splits them off as the
// signature, so __doc__ stays the text alone.
constexpr const char kCoreVariantDoc[] = "detect_core(" ORVANE_CORE_PARAMS ")\n--\n\n" ORVANE_CORE_DOC;
constexpr const char kHoldVariantDoc[] =
    "detect_hold(" ORVANE_CORE_PARAMS ", hold_n, vote_ring, vote_state)\n--\n\n" ORVANE_HOLD_DOC;

// The position in this array is the argument's index in the bound array, so convert_common's a[1]
// to a[11] depend on this order.
const char* const kCoreNames[] = {"env",          "th_high",   "th_low",         "pre_samples",
                                  "post_samples", "min_sep_s", "sample_rate_hz", "global_time_s",
                                  "prev_env",     "armed",     "has_last_beat",  "last_beat_s"};
// The first twelve names match kCoreNames in order, which lets convert_common serve both kernels;
// the three extra ones follow as a[12] to a[14].
const char* const kHoldNames[] = {"env",           "th_high",        "th_low",        "pre_samples", "post_samples",
                                  "min_sep_s",     "sample_rate_hz", "global_time_s", "prev_env",    "armed",
                                  "has_last_beat", "last_beat_s",    "hold_n",        "vote_ring",   "vote_state"};
// Sizes both the bound array and the loops over the names, so it must equal the length of
// kCoreNames; kHoldArgs is tied to kHoldNames in the same way.
constexpr Py_ssize_t kCoreArgs = 12;
constexpr Py_ssize_t kHoldArgs = 15;

// ---------------------------------------------------------------- argument binding

// Binds positional and keyword arguments to the names in order; errors name the function.
bool bind_arguments(const char* fname, const char* const* names, Py_ssize_t count, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
    if (nargs > count) {
        PyErr_Format(PyExc_TypeError, "%s() takes exactly %zd arguments (%zd given)", fname, count, nargs);
        return false;
    }
    // Null marks a slot as still unfilled; the duplicate and missing checks below both rely on it.
    // The stored pointers are borrowed from the caller, so they are not released here.
    for (Py_ssize_t i = 0; i < count; ++i) out[i] = i < nargs ? args[i] : nullptr;
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t j = 0; j < nkw; ++j) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, j);
        // Names can come from a caller's unpacked mapping, so their type is checked before the
        // comparison.
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", fname);
            return false;
        }
        Py_ssize_t idx = -1;
        for (Py_ssize_t i = 0; i < count; ++i) {
            if (PyUnicode_CompareWithASCIIString(key, names[i]) == 0) {
                idx = i;
                break;
            }
        }
        if (PyErr_Occurred()) return false;
        if (idx < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fname, key);
            return false;
        }
        // Catches an argument given both by position and by name, since the positional pass has
        // already filled its slot.
        if (out[idx]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", fname, names[idx]);
            return false;
        }
        // In this calling convention keyword values follow the positional ones in the same array.
        // With 12 positional arguments and the names hold_n, vote_ring and vote_state, the values
        // sit at args[12], args[13] and args[14].
        out[idx] = args[nargs + j];
    }
    // Runs after both passes, so it reports the first gap in declared order. A detect_core call
    // with env alone names 'th_high' at pos 2, the position being counted from 1.
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (!out[i]) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zd)", fname, names[i], i + 1);
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------- scalar conversions

bool to_double(PyObject* obj, double* out) {
    const double v = PyFloat_AsDouble(obj);
    // -1.0 is both a legal value and the failure marker, so only a pending exception tells them
    // apart. The integer conversions below test -1 in the same way.
    if (v == -1.0 && PyErr_Occurred()) return false;
    *out = v;
    return true;
}

// Integers keep their value; other objects go through their own integer conversion (a float is
// truncated), never through text parsing.
bool to_int64(PyObject* obj, std::int64_t* out) {
    // Booleans take this branch too, as they are a subclass of the integer type. A value beyond 64
    // bits leaves an OverflowError set and fails the conversion.
    if (PyLong_Check(obj)) {
        const long long v = PyLong_AsLongLong(obj);
        if (v == -1 && PyErr_Occurred()) return false;
        *out = v;
        return true;
    }
    PyNumberMethods* nb = Py_TYPE(obj)->tp_as_number;
    // Text has no integer slot, so "5" is refused here with a TypeError instead of being parsed.
    if (!nb || !nb->nb_int) {
        PyErr_Format(PyExc_TypeError, "an integer is required, not '%.200s'", Py_TYPE(obj)->tp_name);
        return false;
    }
    PyObject* as_int = nb->nb_int(obj);
    if (!as_int) return false;
    // The slot is called directly, without the runtime's own wrapper, so the type of its result
    // has to be checked before it is read as an integer.
    if (!PyLong_Check(as_int)) {
        PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)", Py_TYPE(as_int)->tp_name);
        Py_DECREF(as_int);
        return false;
    }
    const long long v = PyLong_AsLongLong(as_int);
    // Can be released before the error test because v already holds the number.
    Py_DECREF(as_int);
    if (v == -1 && PyErr_Occurred()) return false;
    *out = v;
    return true;
}

bool to_flag(PyObject* obj, bool* out) {
    // Truth testing may run the object's own code and raise; that gives a negative result, which
    // must not be read as true.
    const int v = PyObject_IsTrue(obj);
    if (v < 0) return false;
    *out = v != 0;
    return true;
}

// Truncation toward zero of a stored double. Values without an integer of that width (NaN,
// infinities, out of range) give the minimum, as the hardware conversion does, without undefined
// behaviour.
std::int64_t truncate_to_int64(double v) {
    // Written as a negated range test so that NaN, which fails every comparison, also lands in
    // this branch. The upper bound is 2^63 and is excluded, since the largest int64 is one less.
    if (!(v >= -9223372036854775808.0 && v < 9223372036854775808.0)) return INT64_MIN;
    return static_cast<std::int64_t>(v);
}

// ---------------------------------------------------------------- buffers

constexpr bool kLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

// True when a buffer format names one native element of the given code ("f" or "d").
bool is_native_format(const char* format, char code) {
    if (!format) return false;
    const char* f = format;
    // One byte-order mark is skipped if it means this machine's order. On a little-endian machine
    // "d", "@d", "=d" and "<d" match 'd', while ">d" does not.
    if (*f == '@' || *f == '=' || (kLittleEndian ? *f == '<' : (*f == '>' || *f == '!'))) ++f;
    // The terminator test keeps out longer formats such as "dd", which describe more than one item
    // per element.
    return f[0] == code && f[1] == '\0';
}

const char* element_name(char code) { return code == 'f' ? "float" : "double"; }

// A one-dimensional, C-contiguous, writable vector of native floats or doubles. None is taken as
// an empty vector.
class Vector {
public:
    // The view starts zeroed, while held_ records whether there is anything to release.
    Vector() { std::memset(&view_, 0, sizeof view_); }
    // Copying is barred because two owners would release the same buffer twice.
    Vector(const Vector&) = delete;
    Vector& operator=(const Vector&) = delete;
    ~Vector() {
        if (held_) PyBuffer_Release(&view_);
    }

    bool acquire(PyObject* obj, char code) {
        // Length stays 0 and data null, with nothing held. For env this means a block without
        // samples; for vote_ring and vote_state the length checks in hold_variant then refuse it.
        if (obj == Py_None) return true;
        // The array library reports read-only and non-contiguous sources itself.
        if (PyObject_GetBuffer(obj, &view_, PyBUF_WRITABLE | PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) < 0) return false;
        // Set before the checks below, so the destructor also gives the buffer back when one of
        // them rejects it.
        held_ = true;
        if (view_.ndim != 1) {
            PyErr_Format(PyExc_ValueError, "Buffer has wrong number of dimensions (expected 1, got %d)", view_.ndim);
            return false;
        }
        const Py_ssize_t width =
            code == 'f' ? static_cast<Py_ssize_t>(sizeof(float)) : static_cast<Py_ssize_t>(sizeof(double));
        // Both tests are needed: a 4-byte integer has the width of a float but another format
        // code.
        if (view_.itemsize != width || !is_native_format(view_.format, code)) {
            PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch, expected '%s' but got '%s'", element_name(code),
                         view_.format ? view_.format : "B");
            return false;
        }
        // Counts elements, not bytes; the division covers an exporter that leaves shape null.
        length_ = view_.shape ? view_.shape[0] : view_.len / view_.itemsize;
        data_ = view_.buf;
        return true;
    }

    // Valid as long as this object lives, since the exporter keeps the memory in place until the
    // view is released. The same goes for data().
    Py_ssize_t length() const { return length_; }
    template <typename T>
    T* data() const {
        return static_cast<T*>(data_);
    }

private:
    Py_buffer view_;
    bool held_ = false;
    Py_ssize_t length_ = 0;
    void* data_ = nullptr;
};

// Owned reference that is released on every path out of a call.
class Ref {
public:
    // Takes over the reference it is given without adding one. Null is allowed, so the result of a
    // failing call can be wrapped first and tested afterwards.
    explicit Ref(PyObject* p = nullptr) : p_(p) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(p_); }
    PyObject* get() const { return p_; }
    void reset(PyObject* p) {
        Py_XDECREF(p_);
        p_ = p;
    }
    // Gives up ownership: the caller must pass the reference on, and the destructor then finds
    // null and does nothing.
    PyObject* release() {
        PyObject* p = p_;
        p_ = nullptr;
        return p;
    }

private:
    PyObject* p_;
};

// ---------------------------------------------------------------- results

// Room for the kernel's n possible beats. Small blocks use room inside the object, larger ones the
// runtime's allocator; only the arrays of the beats actually found are made afterwards.
class Outputs {
public:
    Outputs() = default;
    Outputs(const Outputs&) = delete;
    Outputs& operator=(const Outputs&) = delete;
    ~Outputs() {
        if (heap_) PyMem_Free(heap_);
    }

    // Sized for one beat per sample, the most the kernel can report. Called once per object,
    // before view(); until then the three pointers are null.
    bool make(Py_ssize_t n) {
        if (n <= kInline) {
            cross_ = inline_cross_;
            offs_ = inline_offs_;
            peak_ = inline_peak_;
            return true;
        }
        const size_t count = static_cast<size_t>(n);
        // One allocation holds all three arrays back to back, 24 bytes per sample: first the two
        // integer arrays, then the doubles. For n = 1000, offs starts at byte 8000 and peak at
        // byte 16000.
        heap_ = PyMem_Malloc(count * (2 * sizeof(std::int64_t) + sizeof(double)));
        if (!heap_) {
            PyErr_NoMemory();
            return false;
        }
        cross_ = static_cast<std::int64_t*>(heap_);
        offs_ = cross_ + count;
        // The doubles stay aligned because the 8-byte integers before them end on a multiple of 8.
        peak_ = reinterpret_cast<double*>(offs_ + count);
        return true;
    }

    // Hands out bare pointers into this object, so the view must not outlive it.
    BeatOutput view() const { return BeatOutput{cross_, offs_, peak_}; }
    const std::int64_t* cross() const { return cross_; }
    const std::int64_t* offs() const { return offs_; }
    const double* peak() const { return peak_; }

private:
    // Up to 512 samples are served from the object itself, which lives on the variant's stack and
    // takes about 12 KB there (512 * 24 bytes). Raising this value grows each call's stack use,
    // even for small blocks.
    static constexpr Py_ssize_t kInline = 512;
    // Left uninitialised; array_of copies only the entries below the count the kernel returned.
    std::int64_t inline_cross_[kInline];
    std::int64_t inline_offs_[kInline];
    double inline_peak_[kInline];
    void* heap_ = nullptr;
    std::int64_t* cross_ = nullptr;
    std::int64_t* offs_ = nullptr;
    double* peak_ = nullptr;
};

// A new array holding a copy of the first `count` entries of `src`.
PyObject* array_of(const void* src, npy_intp count, int type, size_t item_size) {
    // item_size must be the size of the elements that type stands for, because the new array's
    // room follows type while the copy length follows item_size.
    npy_intp dims[1] = {count};
    PyObject* dst = PyArray_EMPTY(1, dims, type, 0);
    if (!dst) return nullptr;
    if (count > 0)
        std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(dst)), src, static_cast<size_t>(count) * item_size);
    return dst;
}

// Builds the seven-element result: cross, offs, peak, prev, armed, has_last, last. Each new object
// sits in a Ref until the tuple exists, so a failure part-way frees what was already made and
// returns null with the exception set.
PyObject* build_result(const Outputs& o, std::int64_t out_n, const CarriedState& s) {
    const npy_intp count = static_cast<npy_intp>(out_n);
    Ref cross(array_of(o.cross(), count, NPY_INT64, sizeof(std::int64_t)));
    if (!cross.get()) return nullptr;
    Ref offs(array_of(o.offs(), count, NPY_INT64, sizeof(std::int64_t)));
    if (!offs.get()) return nullptr;
    Ref peak(array_of(o.peak(), count, NPY_FLOAT64, sizeof(double)));
    if (!peak.get()) return nullptr;
    Ref prev(PyFloat_FromDouble(s.prev));
    if (!prev.get()) return nullptr;
    Ref last(PyFloat_FromDouble(s.last_s));
    if (!last.get()) return nullptr;
    PyObject* t = PyTuple_New(7);
    // Nothing after this point can fail, so a half-filled tuple is not a case to handle.
    if (!t) return nullptr;
    // PyTuple_SET_ITEM steals the reference, hence release() and not get(), which would leave the
    // Ref to drop it a second time.
    PyTuple_SET_ITEM(t, 0, cross.release());
    PyTuple_SET_ITEM(t, 1, offs.release());
    PyTuple_SET_ITEM(t, 2, peak.release());
    PyTuple_SET_ITEM(t, 3, prev.release());
    // Needs no Ref or null test: it returns one of the two boolean singletons.
    PyTuple_SET_ITEM(t, 4, PyBool_FromLong(s.armed));
    PyTuple_SET_ITEM(t, 5, PyBool_FromLong(s.has_last));
    PyTuple_SET_ITEM(t, 6, last.release());
    return t;
}

// ---------------------------------------------------------------- shared argument conversion

// Arguments 2 to 12, common to both kernels, converted in order.
struct CommonArgs {
    BlockParams params;
    // Filled from the arguments, passed to the kernel, then read by build_result, so the carried
    // values travel through this one object.
    CarriedState state;
};

bool convert_common(PyObject* const* a, CommonArgs* c) {
    // pre_samples and post_samples are converted so that an unsuitable value still raises, but the
    // numbers go no further.
    std::int64_t unused_pre = 0, unused_post = 0;
    // The && chain stops at the first failure, which keeps the argument order and leaves that
    // argument's exception as the one reported.
    return to_double(a[1], &c->params.th_high) && to_double(a[2], &c->params.th_low) && to_int64(a[3], &unused_pre) &&
           to_int64(a[4], &unused_post) && to_double(a[5], &c->params.min_sep_s) &&
           to_double(a[6], &c->params.sample_rate_hz) && to_double(a[7], &c->params.global_time_s) &&
           to_double(a[8], &c->state.prev) && to_flag(a[9], &c->state.armed) && to_flag(a[10], &c->state.has_last) &&
           to_double(a[11], &c->state.last_s);
}

template <typename Sample>
constexpr char sample_code() {
    // Tells the two sample types apart by size alone, so the variants are meant for float and
    // double only.
    return sizeof(Sample) == sizeof(float) ? 'f' : 'd';
}

// ---------------------------------------------------------------- the variants

template <typename Sample>
PyObject* core_variant(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Holds borrowed references; the caller keeps the arguments alive for the whole call.
    PyObject* a[kCoreArgs];
    if (!bind_arguments("detect_core", kCoreNames, kCoreArgs, args, nargs, kwnames, a)) return nullptr;
    Vector env;
    CommonArgs c{};
    // The envelope is checked before the scalars, so a wrong dtype is reported ahead of a bad
    // threshold. A read-only envelope is refused here as well, since acquire asks for a writable
    // buffer.
    if (!env.acquire(a[0], sample_code<Sample>()) || !convert_common(a, &c)) return nullptr;

    const Py_ssize_t n = env.length();
    Outputs o;
    if (!o.make(n)) return nullptr;
    // The kernel reads the caller's samples in place and writes beats into o; its return value
    // says how many entries of o are filled.
    const std::int64_t out_n = orvane::dsp::detect_core_block(env.data<const Sample>(), n, c.params, c.state, o.view());
    return build_result(o, out_n, c.state);
}

template <typename Sample>
PyObject* hold_variant(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[kHoldArgs];
    if (!bind_arguments("detect_hold", kHoldNames, kHoldArgs, args, nargs, kwnames, a)) return nullptr;
    // Declared before any check, so each early return below releases the buffers taken so far.
    Vector env, ring, state;
    CommonArgs c{};
    std::int64_t hold_n = 0;
    if (!env.acquire(a[0], sample_code<Sample>()) || !convert_common(a, &c) || !to_int64(a[12], &hold_n) ||
        !ring.acquire(a[13], 'd') || !state.acquire(a[14], 'd'))
        return nullptr;

    // The kernel indexes the caller's arrays with these; refuse what would reach outside them.
    if (hold_n < 1) {
        PyErr_Format(PyExc_ValueError, "detect_hold(): hold_n must be at least 1, got %lld",
                     static_cast<long long>(hold_n));
        return nullptr;
    }
    // Dividing the length avoids computing 2 * hold_n before it is known to fit. A ring of 7 gives
    // 7 / 2 = 3, so hold_n = 3 passes with 6 votes needed, and 4 is refused.
    if (hold_n > ring.length() / 2) {
        // Twice hold_n may not fit in 64 bits; name hold_n itself.
        PyErr_Format(PyExc_ValueError,
                     "detect_hold(): vote_ring holds %zd votes, 2 * hold_n are needed (hold_n = %lld)", ring.length(),
                     static_cast<long long>(hold_n));
        return nullptr;
    }
    if (state.length() < 4) {
        PyErr_Format(PyExc_ValueError, "detect_hold(): vote_state holds %zd values, 4 are needed", state.length());
        return nullptr;
    }
    double* vs = state.data<double>();
    // Cannot overflow: the check above bounds it by the ring's length.
    const std::int64_t span = 2 * hold_n;
    const std::int64_t wi = truncate_to_int64(vs[0]);
    // NaN and infinities were turned into the minimum integer, so they fail here as negative. With
    // hold_n = 3 the span is 6: 5.9 is cut to 5 and passes, 6.0 is refused.
    if (wi < 0 || wi >= span) {
        // The message shows the stored double, not the truncated integer, which for NaN would be a
        // misleading number. If this object cannot be made, that failure is already the pending
        // exception.
        Ref shown(PyFloat_FromDouble(vs[0]));
        if (shown.get())
            PyErr_Format(PyExc_ValueError, "detect_hold(): vote_state[0] (wi) must lie in 0 to %lld, got %R",
                         static_cast<long long>(span - 1), shown.get());
        return nullptr;
    }
    // Integer working copies of the state; the caller's vote_state array is not written until the
    // kernel has returned.
    VoteCounts v{wi, truncate_to_int64(vs[1]), truncate_to_int64(vs[2]), vs[3] != 0.0};

    const Py_ssize_t n = env.length();
    Outputs o;
    if (!o.make(n)) return nullptr;
    const std::int64_t out_n = orvane::dsp::detect_hold_block(env.data<const Sample>(), n, c.params, c.state, hold_n,
                                                              ring.data<double>(), v, o.view());
    // Stored in the caller's array so the next call can carry on from here. Errors raised above
    // leave vote_state as it was, but a failure in build_result comes after these writes.
    vs[0] = static_cast<double>(v.wi);
    vs[1] = static_cast<double>(v.left_below);
    vs[2] = static_cast<double>(v.right_above);
    vs[3] = v.latched ? 1.0 : 0.0;
    return build_result(o, out_n, c.state);
}

// ---------------------------------------------------------------- the dispatching function object

using VariantFn = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// The order is fixed: tickscan_exec takes entries 0 and 1 for detect_core and 2 and 3 for
// detect_hold, float before double. The table must have static storage because the function
// objects keep pointers into it. The flags make the runtime call with the four arguments of
// VariantFn, whatever type the cast gives the pointer.
PyMethodDef kVariantDefs[] = {
    {"detect_core", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&core_variant<float>)),
     METH_FASTCALL | METH_KEYWORDS, kCoreVariantDoc},
    {"detect_core", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&core_variant<double>)),
     METH_FASTCALL | METH_KEYWORDS, kCoreVariantDoc},
    {"detect_hold", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&hold_variant<float>)),
     METH_FASTCALL | METH_KEYWORDS, kHoldVariantDoc},
    {"detect_hold", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&hold_variant<double>)),
     METH_FASTCALL | METH_KEYWORDS, kHoldVariantDoc},
};

// One callable that stands in front of two typed variants. float_fn and double_fn are called
// directly on dispatch, while signatures holds the same variants as function objects for lookup by
// key.
struct KernelObject {
    // The header has to come first so that a KernelObject pointer can be used as a PyObject
    // pointer. The runtime finds vectorcall through the offset published in kKernelMembers.
    PyObject_HEAD vectorcallfunc vectorcall;
    // name and doc are not owned or freed; they point at string constants.
    const char* name;
    const char* doc;
    VariantFn float_fn;
    VariantFn double_fn;
    PyObject* signatures;  // {"float": variant, "double": variant}
};

// None means that no variant fits, and ends in a TypeError. It is not the runtime's None object,
// which choose_variant maps to Float.
enum class Choice { None, Float, Double };

// Views `obj` as a one-dimensional C-contiguous buffer of native elements of `code`, if it can be.
bool views_as(PyObject* obj, char code) {
    Py_buffer view;
    if (PyObject_GetBuffer(obj, &view, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) < 0) {
        // A refusal is an answer here, not an error; a pending exception would otherwise leak into
        // the next attempt or the kernel call.
        PyErr_Clear();
        return false;
    }
    const Py_ssize_t width =
        code == 'f' ? static_cast<Py_ssize_t>(sizeof(float)) : static_cast<Py_ssize_t>(sizeof(double));
    const bool ok = view.ndim == 1 && view.itemsize == width && is_native_format(view.format, code);
    // This is only a probe, so the buffer goes back at once and the chosen variant acquires it
    // again.
    PyBuffer_Release(&view);
    return ok;
}

// Picks the variant from the envelope alone; contiguity and writability are checked later.
Choice choose_variant(PyObject* env) {
    PyArrayObject* arr = nullptr;
    int ndim = 0;
    if (PyArray_Check(env)) {
        arr = reinterpret_cast<PyArrayObject*>(env);
        ndim = PyArray_NDIM(arr);
    } else if (PyMemoryView_Check(env)) {
        // A memory view made from an array is judged by the array's dtype but by the view's own
        // number of dimensions.
        PyObject* base = PyMemoryView_GET_BUFFER(env)->obj;
        if (base && PyArray_Check(base)) {
            arr = reinterpret_cast<PyArrayObject*>(base);
            ndim = PyMemoryView_GET_BUFFER(env)->ndim;
        }
    }
    // -1 means the element size is unknown, so both codes are tried below. For an array a known
    // size rules out the other code without a probe.
    Py_ssize_t itemsize = -1;
    if (arr) {
        PyArray_Descr* d = PyArray_DESCR(arr);
        itemsize = d->elsize;
        // Looks at kind and size but not byte order: a byte-swapped double array is sent to the
        // double variant, where acquire raises the dtype mismatch.
        if (d->kind == 'f' && ndim == 1) {
            if (itemsize == static_cast<Py_ssize_t>(sizeof(float))) return Choice::Float;
            if (itemsize == static_cast<Py_ssize_t>(sizeof(double))) return Choice::Double;
        }
    }
    // None fits either variant as an empty vector; float is the fixed choice.
    if (env == Py_None) return Choice::Float;
    // An array that gets here is not a one-dimensional 4- or 8-byte real one, so a 4-byte integer
    // array is probed as 'f', fails on its format and ends as no match.
    if ((itemsize == -1 || itemsize == static_cast<Py_ssize_t>(sizeof(float))) && views_as(env, 'f'))
        return Choice::Float;
    if ((itemsize == -1 || itemsize == static_cast<Py_ssize_t>(sizeof(double))) && views_as(env, 'd'))
        return Choice::Double;
    return Choice::None;
}

// Looks only at env to pick a variant, then forwards the arguments unchanged; counting, names and
// the other conversions are left to bind_arguments and the variant.
PyObject* kernel_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* self = reinterpret_cast<KernelObject*>(callable);
    // nargsf may carry a flag bit beside the count, so it must not be used as a number directly.
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    PyObject* env = nullptr;
    if (nargs > 0) {
        env = args[0];
    } else if (kwnames) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t j = 0; j < nkw; ++j) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, j);
            if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, "env") == 0) {
                // There are no positional arguments in this branch, so keyword values start at
                // args[0].
                env = args[j];
                break;
            }
        }
    }
    if (!env) {
        PyErr_Format(PyExc_TypeError, "%s() missing required argument 'env' (pos 1)", self->name);
        return nullptr;
    }
    switch (choose_variant(env)) {
        case Choice::Float:
            return self->float_fn(nullptr, args, nargs, kwnames);
        case Choice::Double:
            return self->double_fn(nullptr, args, nargs, kwnames);
        case Choice::None:
            break;
    }
    PyErr_SetString(PyExc_TypeError, "No matching signature found");
    return nullptr;
}

PyObject* kernel_subscript(PyObject* op, PyObject* key) {
    auto* self = reinterpret_cast<KernelObject*>(op);
    // The dictionary returns a borrowed reference. Null has two meanings: with an exception
    // pending the lookup itself failed, for example on an unhashable key; without one the key is
    // absent and becomes a KeyError.
    PyObject* fn = PyDict_GetItemWithError(self->signatures, key);
    if (!fn) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key);
        return nullptr;
    }
    Py_INCREF(fn);
    return fn;
}

PyObject* kernel_get_doc(PyObject* op, void*) { return PyUnicode_FromString(reinterpret_cast<KernelObject*>(op)->doc); }

PyObject* kernel_get_name(PyObject* op, void*) {
    return PyUnicode_FromString(reinterpret_cast<KernelObject*>(op)->name);
}

// The argument list, as inspect.signature reports it: that of the variants.
PyObject* kernel_get_signature(PyObject* op, void*) {
    PyObject* variant = PyDict_GetItemString(reinterpret_cast<KernelObject*>(op)->signatures, "double");  // borrowed
    if (!variant) {
        PyErr_SetString(PyExc_AttributeError, "__signature__");
        return nullptr;
    }
    Ref inspect(PyImport_ImportModule("inspect"));
    if (!inspect.get()) return nullptr;
    // inspect reads the signature line at the head of the variant's doc text. Both variants share
    // one argument list, so "double" serves for either.
    return PyObject_CallMethod(inspect.get(), "signature", "O", variant);
}

PyObject* kernel_get_signatures(PyObject* op, void*) {
    // A read-only proxy, so callers can list the variants but not replace them.
    return PyDictProxy_New(reinterpret_cast<KernelObject*>(op)->signatures);
}

PyObject* kernel_repr(PyObject* op) {
    return PyUnicode_FromFormat("<kernel %s of %s>", reinterpret_cast<KernelObject*>(op)->name, kModuleName);
}

int kernel_traverse(PyObject* op, visitproc visit, void* arg) {
    Py_VISIT(reinterpret_cast<KernelObject*>(op)->signatures);
    // Instances of a type created at run time own a reference to it, so the collector has to be
    // told about the type as well.
    Py_VISIT(Py_TYPE(op));
    return 0;
}

int kernel_clear(PyObject* op) {
    // Py_CLEAR nulls the field before dropping the reference, so running this again from
    // kernel_dealloc after a collection does no harm.
    Py_CLEAR(reinterpret_cast<KernelObject*>(op)->signatures);
    return 0;
}

void kernel_dealloc(PyObject* op) {
    PyTypeObject* type = Py_TYPE(op);
    // Must come first, so the collector cannot visit the object while its fields are being taken
    // down.
    PyObject_GC_UnTrack(op);
    kernel_clear(op);
    type->tp_free(op);
    // Drops the instance's reference to its type. It comes last, and uses the saved pointer,
    // because tp_free is read from the type and the object is gone after that call.
    Py_DECREF(type);
}

PyGetSetDef kKernelGetSet[] = {
    {"__doc__", kernel_get_doc, nullptr, nullptr, nullptr},
    {"__name__", kernel_get_name, nullptr, nullptr, nullptr},
    {"__qualname__", kernel_get_name, nullptr, nullptr, nullptr},
    {"__signatures__", kernel_get_signatures, nullptr, nullptr, nullptr},
    {"__signature__", kernel_get_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The type machinery reads this specially named member to learn where the vectorcall pointer lies;
// without it the vectorcall flag in kKernelSpec would have no offset to go with.
PyMemberDef kKernelMembers[] = {
    {"__vectorcalloffset__", T_PYSSIZET, static_cast<Py_ssize_t>(offsetof(KernelObject, vectorcall)), READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// PyVectorcall_Call turns a tuple-and-dict call into a vectorcall, so both ways of calling end in
// kernel_vectorcall.
PyType_Slot kKernelSlots[] = {
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_mp_subscript, reinterpret_cast<void*>(kernel_subscript)},
    {Py_tp_getset, kKernelGetSet},
    {Py_tp_members, kKernelMembers},
    {Py_tp_repr, reinterpret_cast<void*>(kernel_repr)},
    {Py_tp_traverse, reinterpret_cast<void*>(kernel_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(kernel_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(kernel_dealloc)},
    {0, nullptr},
};

// Instances come only from add_kernel, as the flags bar creating one from the type; a kernel made
// without its C fields set would crash when called.
PyType_Spec kKernelSpec = {
    "orvane.dsp._tickscan.kernel",
    static_cast<int>(sizeof(KernelObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_DISALLOW_INSTANTIATION |
        Py_TPFLAGS_IMMUTABLETYPE,
    kKernelSlots,
};

// Makes one dispatching function object and adds it to the module under its name.
int add_kernel(PyObject* module, PyObject* type, const char* name, const char* doc, VariantFn float_fn,
               VariantFn double_fn, PyMethodDef* float_def, PyMethodDef* double_def) {
    // A new reference, kept by modname_ref; it becomes the __module__ of both variants.
    PyObject* modname = PyModule_GetNameObject(module);
    if (!modname) return -1;
    Ref modname_ref(modname);
    Ref f(PyCFunction_NewEx(float_def, nullptr, modname));
    if (!f.get()) return -1;
    Ref d(PyCFunction_NewEx(double_def, nullptr, modname));
    if (!d.get()) return -1;
    Ref sigs(PyDict_New());
    // The dictionary takes its own references, so f and d can drop theirs on return.
    if (!sigs.get() || PyDict_SetItemString(sigs.get(), "float", f.get()) < 0 ||
        PyDict_SetItemString(sigs.get(), "double", d.get()) < 0)
        return -1;

    auto* tp = reinterpret_cast<PyTypeObject*>(type);
    // Returns memory whose own fields are not set. No step between here and the last assignment
    // may fail, or the destructor would read a stray signatures pointer.
    auto* obj = PyObject_GC_New(KernelObject, tp);
    if (!obj) return -1;
    obj->vectorcall = kernel_vectorcall;
    obj->name = name;
    obj->doc = doc;
    obj->float_fn = float_fn;
    obj->double_fn = double_fn;
    obj->signatures = sigs.release();
    // Tracking starts only once signatures is valid, since a collection may call kernel_traverse
    // from then on.
    PyObject_GC_Track(obj);
    Ref kernel(reinterpret_cast<PyObject*>(obj));
    // Adds its own reference, so the local one is released on success and failure alike.
    return PyModule_AddObjectRef(module, name, kernel.get());
}

// ---------------------------------------------------------------- module initialisation

int check_runtime_version() {
    const unsigned long running = Py_Version;
    // The top byte is the major version and the next one the minor; the lower bytes are ignored,
    // so a different patch release passes without a warning.
    const unsigned long major = (running >> 24) & 0xff, minor = (running >> 16) & 0xff;
    if (major == ORVANE_TARGET_PY_MAJOR && minor == ORVANE_TARGET_PY_MINOR) return 0;
    // Under warnings-as-errors this fails the import.
    return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                            "module '%s' was built for runtime version %d.%d, running on %lu.%lu", kModuleName,
                            ORVANE_TARGET_PY_MAJOR, ORVANE_TARGET_PY_MINOR, major, minor);
}

// Runs once for each module object created. The order matters: version check, array API, type,
// then the kernels that need that type.
int tickscan_exec(PyObject* module) {
    if (check_runtime_version() < 0) return -1;
    {
        // Importing numpy by itself first lets its own import error reach the caller; the
        // reference is not needed beyond this block.
        Ref numpy(PyImport_ImportModule("numpy"));
        if (!numpy.get()) return -1;
    }
    // Fills the table of function pointers behind the PyArray_ calls, which must not be used
    // before this succeeds.
    if (_import_array() < 0) return -1;

    // The local reference can go at the end, because each kernel holds its own reference to the
    // type.
    Ref type(PyType_FromModuleAndSpec(module, &kKernelSpec, nullptr));
    if (!type.get()) return -1;
    if (add_kernel(module, type.get(), "detect_core", kCoreDoc, &core_variant<float>, &core_variant<double>,
                   &kVariantDefs[0], &kVariantDefs[1]) < 0)
        return -1;
    if (add_kernel(module, type.get(), "detect_hold", kHoldDoc, &hold_variant<float>, &hold_variant<double>,
                   &kVariantDefs[2], &kVariantDefs[3]) < 0)
        return -1;
    return 0;
}

// Ends with a zero entry, which the runtime uses to find the end of the list.
PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(tickscan_exec)},
    {0, nullptr},
};

// The size 0 declares that the module has no per-module state, and a non-negative size is needed
// for initialisation through slots.
PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT, "_tickscan", kModuleDoc, 0, nullptr, kSlots, nullptr, nullptr, nullptr,
};

}  // namespace

// Returns the definition, not a finished module: the import system creates the module and then
// runs tickscan_exec. The symbol must be PyInit_ followed by the last part of the module's name.
PyMODINIT_FUNC PyInit__tickscan(void) { return PyModuleDef_Init(&kModuleDef); }
