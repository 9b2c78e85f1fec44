// vantor_protocol.utils.auto_annotation_task.concept_filter: which predicted
// concepts an auto-annotation task keeps.
//
// A ConceptFilter holds one ConceptFilterConfig per task concept id: the
// task concept's score range, region-of-interest polygon (shapely) and daily
// UTC time-of-day window. It prunes each prediction's Data in place to the
// concepts and regions that the concepts active at its last refresh allow.
// The ConceptFilterRefresher keeps that activity in step with the time of
// day: a blocking wait until a window opens, and a daemon thread that
// refreshes every interval and reports the task turning inactive.
//
// The time of day is read from time.time() at each use (a host or a test
// may control it); waits run on threading.Event with the GIL released. The
// refresher thread and everything it reaches are C functions holding their
// references in SafeRef (pyglue/safe_ref.h).
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pyglue/calls.h"
#include "pyglue/capsules.h"
#include "pyglue/classes.h"
#include "pyglue/durations.h"
#include "pyglue/errors.h"
#include "pyglue/functions.h"
#include "pyglue/locks.h"
#include "pyglue/logging.h"
#include "pyglue/objects.h"
#include "pyglue/threads.h"
#include "vantor_protocol/utils/auto_annotation_task/concept_filter_core.h"

namespace py = pybind11;

namespace vantor_protocol::utils::auto_annotation_task::concept_filter {

namespace {

using namespace vp::glue::capi;
using vp::glue::HeldLock;
using vp::glue::PyErrorSet;
using vp::glue::SafeRef;

constexpr const char* kModule = "vantor_protocol.utils.auto_annotation_task.concept_filter";
// The capsule's name is given both where config_init stores the rule and where rule_of reads it
// back; the two must stay the same string, since a capsule is identified by its name.
constexpr const char* kRuleCapsule =
    "vantor_protocol.utils.auto_annotation_task.concept_filter._rule";

// Set once while the module loads and kept for the life of the process.
struct Globals {
  // Doubles as the mark that the one-time part of load_globals has run: while it is null, the
  // imports and enum values below are still to be read.
  PyObject* threading = nullptr;
  PyObject* time_of_day = nullptr;  // time_pb2.TimeOfDay
  // Unlike the other fields, this is replaced on each load, because init builds a new class each
  // time and filter_init must create configs of that class.
  PyObject* config_class = nullptr;
  // The two annotation data types are bit flags: they are joined with | into the supported mask
  // and tested with & against a concept's own mask.
  std::int64_t tag = 0;
  std::int64_t bounding_box = 0;
  std::int64_t annotation_success = 0;
  PyObject* shapely_box = nullptr;  // shapely.geometry.box, once a region meets a polygon
};
Globals g;

// -- reading the API messages ---------------------------------------------------

ThresholdRange read_threshold(PyObject* range) {
  // Copies the message into plain C++ values, so a later score test needs no attribute lookups.
  // Each temporary reference lives until the end of its statement, which is long enough for the
  // conversion around it.
  ThresholdRange r;
  r.lower = to_double(VP_GETATTR(range, "lower").get());
  r.upper = to_double(VP_GETATTR(range, "upper").get());
  r.is_lower_inclusive = truthy(VP_GETATTR(range, "is_lower_inclusive").get());
  r.is_upper_inclusive = truthy(VP_GETATTR(range, "is_upper_inclusive").get());
  return r;
}

// Narrows to 32 bits without a range check, so the field must already be in range: a -1 would come
// out as 4294967295.
std::uint32_t field_u32(PyObject* message, PyObject* name) {
  return static_cast<std::uint32_t>(to_int64(attr(message, name).get()));
}

// The braces evaluate the four reads from left to right, in the field order of TimeOfDay: hours,
// minutes, seconds, nanos. A changed order would compile just as well, since the four have one
// type.
TimeOfDay read_tod(PyObject* tod) {
  return TimeOfDay{field_u32(tod, VP_NAME("hours").ptr()), field_u32(tod, VP_NAME("minutes").ptr()),
                   field_u32(tod, VP_NAME("seconds").ptr()),
                   field_u32(tod, VP_NAME("nanos").ptr())};
}

// Takes both ends and their inclusive flags as values. The result does not follow later changes to
// the message, which is why a Rule can keep it.
TimeOfDayWindow read_window(PyObject* range) {
  TimeOfDayWindow w;
  w.start = read_tod(VP_GETATTR(range, "start").get());
  w.end = read_tod(VP_GETATTR(range, "end").get());
  w.is_start_inclusive = truthy(VP_GETATTR(range, "is_start_inclusive").get());
  w.is_end_inclusive = truthy(VP_GETATTR(range, "is_end_inclusive").get());
  return w;
}

// The current UTC time of day, read from time.time().
TimeOfDay now_tod() {
  // The clock is read once and the four fields are taken from that one moment; separate reads
  // could mix 10:59 and 11:00 into 10:00. Microseconds become nanoseconds, so 250000 gives
  // 250000000, and the largest value, 999999000, still fits 32 bits.
  SafeRef now = utc_now();
  return TimeOfDay{field_u32(now.get(), VP_NAME("hour").ptr()),
                   field_u32(now.get(), VP_NAME("minute").ptr()),
                   field_u32(now.get(), VP_NAME("second").ptr()),
                   field_u32(now.get(), VP_NAME("microsecond").ptr()) * 1000};
}

SafeRef timedelta_of(const Wait& wait) { return timedelta_from_seconds(wait.seconds, wait.micros); }

SafeRef tod_message(const TimeOfDay& tod) {
  // These locals own the Python integers until the call has ended; the keyword list below holds
  // bare pointers to them.
  SafeRef h = integer(tod.hours), m = integer(tod.minutes), s = integer(tod.seconds);
  SafeRef n = integer(tod.nanos);
  return call(g.time_of_day, {},
              {{"hours", h.get()}, {"minutes", m.get()}, {"seconds", s.get()}, {"nanos", n.get()}});
}

// -- the module's functions -------------------------------------------------------

constexpr char kIsAbove[] = "_is_above";
// The names are arrays with static storage because threshold_test takes its name as a template
// argument, and a string literal cannot be one. The same arrays name the functions in g_functions,
// so an argument error and the module agree.
constexpr char kIsBelow[] = "_is_below";
constexpr char kInRange[] = "_in_range";

// _is_above, _is_below and _in_range: a score against a ThresholdRange.
template <bool (*Test)(double, const ThresholdRange&), const char* Name>
PyObject* threshold_test(PyObject*, PyObject* args) {
  // One body serves the three tests: Test picks the comparison and Name the text of argument
  // errors, both fixed at compile time.
  return entry([&] {
    PyObject *value, *threshold;
    // The failed unpacking has already set a Python TypeError, so PyErrorSet carries no message of
    // its own. The same pattern follows the other C API calls here.
    if (!PyArg_UnpackTuple(args, Name, 2, 2, &value, &threshold)) throw PyErrorSet{};
    return boolean(Test(to_double(value), read_threshold(threshold)));
  });
}

// Whether the region's bounding box meets the polygon (always without a
// polygon, never without a region).
bool region_in_polygon(PyObject* region, PyObject* polygon) {
  // The order of these two checks decides the case where both are None: without a polygon there is
  // no limit, so the answer is true. A top-level concept has no region, so a task concept with a
  // polygon rejects it.
  if (polygon == Py_None) return true;
  if (region == Py_None) return false;
  // Loaded on first need, so the lookup is made once for the process, and not at all while no
  // region meets a polygon. release() hands the reference over to g, which keeps it.
  if (g.shapely_box == nullptr) {
    SafeRef geometry = import("shapely.geometry");
    g.shapely_box = VP_GETATTR(geometry.get(), "box").release();
  }
  SafeRef info = VP_GETATTR(region, "region_info");
  SafeRef bbox = VP_GETATTR(info.get(), "bounding_box");
  // Columns are x and rows are y, as in build_polygon; swapping them in one place alone would
  // compare mirrored shapes. A box with left 10, top 20, right 30, bottom 40 spans the corners
  // (10, 20) and (30, 40).
  SafeRef left = VP_GETATTR(bbox.get(), "left_col"), top = VP_GETATTR(bbox.get(), "top_row");
  SafeRef right = VP_GETATTR(bbox.get(), "right_col"),
          bottom = VP_GETATTR(bbox.get(), "bottom_row");
  SafeRef rectangle = call(g.shapely_box, left.get(), top.get(), right.get(), bottom.get());
  // Sharing a single point is enough for shapely's intersects. With a polygon over columns 0 to
  // 10, a box that starts at column 10 in the same rows still counts as inside.
  SafeRef meets = VP_CALL_METHOD(polygon, "intersects", rectangle.get());
  return truthy(meets.get());
}

PyObject* fn_is_region_in_polygon(PyObject*, PyObject* args) {
  return entry([&] {
    PyObject *region, *polygon;
    if (!PyArg_ParseTuple(args, "OO:_is_region_in_polygon", &region, &polygon)) throw PyErrorSet{};
    return boolean(region_in_polygon(region, polygon));
  });
}

PyObject* fn_time_of_day_to_seconds(PyObject*, PyObject* tod) {
  return entry([&] { return real(time_of_day_seconds(read_tod(tod))); });
}

PyObject* fn_active_at(PyObject*, PyObject* args) {
  return entry([&] {
    PyObject *range, *at;
    if (!PyArg_ParseTuple(args, "OO:_is_time_of_day_range_active_at", &range, &at)) {
      throw PyErrorSet{};
    }
    // None stands for no time limit here. A config's Rule has no such case: it holds a window read
    // from the task concept.
    if (range == Py_None) return boolean(true);
    return boolean(window_active_at(read_window(range), time_of_day_seconds(read_tod(at))));
  });
}

PyObject* fn_time_until_active(PyObject*, PyObject* args) {
  return entry([&] {
    PyObject *range, *now;
    if (!PyArg_ParseTuple(args, "OO:_time_until_time_of_day_range_active", &range, &now)) {
      throw PyErrorSet{};
    }
    // A zero wait matches the answer of _is_time_of_day_range_active_at, which calls a None range
    // active at whatever time it is given.
    if (range == Py_None) return timedelta_from_micros(0);
    return timedelta_of(wait_until_active(read_window(range), read_tod(now)));
  });
}

PyObject* fn_now_tod(PyObject*, PyObject*) {
  return entry([&] { return tod_message(now_tod()); });
}

// The table must outlive the function objects made from it, because CPython keeps a pointer to
// each entry rather than a copy. The null entry at the end stops the loop in init. The "--" line
// in each text lets Python's inspect read the signature above it.
PyMethodDef g_functions[] = {
    {kInRange, threshold_test<in_range, kInRange>, METH_VARARGS,
     "_in_range(value, threshold)\n--\n\n"},
    {kIsAbove, threshold_test<is_above, kIsAbove>, METH_VARARGS,
     "_is_above(value, threshold)\n--\n\n"},
    {kIsBelow, threshold_test<is_below, kIsBelow>, METH_VARARGS,
     "_is_below(value, threshold)\n--\n\n"},
    {"_is_region_in_polygon", fn_is_region_in_polygon, METH_VARARGS,
     "_is_region_in_polygon(region, polygon)\n--\n\n"},
    {"_time_of_day_to_seconds", fn_time_of_day_to_seconds, METH_O,
     "_time_of_day_to_seconds(tod)\n--\n\n"},
    {"_is_time_of_day_range_active_at", fn_active_at, METH_VARARGS,
     "_is_time_of_day_range_active_at(time_of_day_range, at)\n--\n\n"},
    {"_time_until_time_of_day_range_active", fn_time_until_active, METH_VARARGS,
     "_time_until_time_of_day_range_active(time_of_day_range, now)\n--\n\n"},
    {"_now_tod", fn_now_tod, METH_NOARGS, "_now_tod()\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// -- ConceptFilterConfig ----------------------------------------------------------

// What filtering needs of a task concept, read once when the config is built
// (nothing changes a task concept afterwards).
struct Rule {
  // A bit mask: filter_concept lets a prediction through when its data type shares a bit with it.
  // Zero therefore rejects each prediction.
  std::int64_t annotation_data_types = 0;
  ThresholdRange threshold;
  double value = 0.0;  // given to every kept concept
  TimeOfDayWindow window;
};

// The returned reference is valid only while the config holds this capsule, so the caller must
// keep the config referenced and must not run its __init__ again meanwhile.
const Rule& rule_of(PyObject* config) {
  SafeRef capsule = VP_GETATTR(config, "_rule");
  // The config keeps its capsule (and so the rule) alive.
  return capsule_value<Rule>(capsule.get(), kRuleCapsule);
}

// Ends in a throw on each path. The [[noreturn]] mark lets build_polygon finish on a call to it
// without returning a polygon.
[[noreturn]] void refuse_polygon(PyObject* task_concept, const std::string& reason) {
  SafeRef concept_id = VP_GETATTR(VP_GETATTR(task_concept, "concept").get(), "id");
  raise(PyExc_ValueError, "Invalid region-of-interest polygon for task concept '" +
                              to_utf8(concept_id.get()) + "': " + reason);
}

// A shapely polygon of the points (x = col, y = row); refused, naming the
// task concept, when it has fewer than 3 points or shapely finds it invalid
// (crossing edges, no area), so that a task concept that could never be
// judged is reported when the task is validated.
SafeRef build_polygon(PyObject* task_concept, PyObject* points, Py_ssize_t count) {
  SafeRef geometry = import("shapely.geometry");
  // config_init does not call this with 0 points, as that means no polygon, so the counts refused
  // here are 1 and 2: "1 point given, ..." and "2 points given, ...".
  if (count < 3) {
    refuse_polygon(task_concept, std::to_string(count) + (count == 1 ? " point" : " points") +
                                     " given, and a polygon needs at least 3.");
  }
  SafeRef polygon_type = VP_GETATTR(geometry.get(), "Polygon");
  SafeRef vertices = checked(PyList_New(0));
  SafeRef iterator = checked(PyObject_GetIter(points));
  // PyIter_Next returns a new reference, which steal takes over. It returns null both at the end
  // and on an error, so the error check after the loop is needed; without it a failed iteration
  // would pass for a shorter polygon.
  while (PyObject* raw = PyIter_Next(iterator.get())) {
    SafeRef point = SafeRef::steal(raw);
    SafeRef x = VP_GETATTR(point.get(), "col"), y = VP_GETATTR(point.get(), "row");
    SafeRef vertex = tuple({x.get(), y.get()});
    // The list takes its own reference to the tuple, so the local one may go at the end of the
    // turn.
    check(PyList_Append(vertices.get(), vertex.get()));
  }
  if (PyErr_Occurred() != nullptr) throw PyErrorSet{};
  // Shapely closes the ring itself, so the last point need not repeat the first.
  SafeRef polygon = call(polygon_type.get(), vertices.get());
  // The points (0,0), (10,10), (10,0), (0,10) are enough in number but cross at (5,5), so shapely
  // calls them invalid and the code below asks it for the reason.
  if (truthy(VP_GETATTR(polygon.get(), "is_valid").get())) return polygon;
  SafeRef validation = import("shapely.validation");
  SafeRef explain = VP_GETATTR(validation.get(), "explain_validity");
  SafeRef reason = call(explain.get(), polygon.get());
  refuse_polygon(task_concept, to_utf8(reason.get()) +
                                   ". Its points must outline an area whose edges do not cross.");
}

PyObject* config_init(PyObject*, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    PyObject *self, *task_concept;
    // self is parsed as an ordinary first argument, because these C functions receive the instance
    // in args; their first C parameter goes unused.
    parse(args, kwargs, "OO:ConceptFilterConfig", {"self", "task_concept"}, &self, &task_concept);
    VP_SETATTR(self, "task_concept", task_concept);
    SafeRef config = VP_GETATTR(task_concept, "auto_annotation_config");
    SafeRef points = VP_GETATTR(VP_GETATTR(config.get(), "polygon").get(), "points");
    const Py_ssize_t count = PyObject_Size(points.get());
    if (count < 0) throw PyErrorSet{};
    // No points means no limit on the region: the polygon becomes None, which region_in_polygon
    // accepts for each region and also for a concept outside one.
    SafeRef polygon = count > 0 ? build_polygon(task_concept, points.get(), count) : none();
    VP_SETATTR(self, "polygon", polygon.get());
    // Read in one go, so that pruning a prediction touches the config's Python attributes for its
    // polygon and this rule alone.
    Rule rule;
    rule.annotation_data_types = to_int64(VP_GETATTR(config.get(), "annotation_data_types").get());
    rule.threshold = read_threshold(VP_GETATTR(config.get(), "threshold_range").get());
    rule.value = to_double(VP_GETATTR(VP_GETATTR(task_concept, "concept").get(), "value").get());
    rule.window = read_window(VP_GETATTR(config.get(), "time_of_day_range").get());
    SafeRef capsule = capsule_of(rule, kRuleCapsule);
    // Stored last, after each read that can fail. A new config whose __init__ raised has no rule,
    // and rule_of then raises instead of giving half-filled settings.
    VP_SETATTR(self, "_rule", capsule.get());
    return none();
  });
}

PyMethodDef g_config_methods[] = {
    {"__init__", vp::glue::c_body(config_init), METH_VARARGS | METH_KEYWORDS,
     "__init__(self, task_concept)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// -- ConceptFilter: pruning ------------------------------------------------------

// The decision on one predicted concept; a concept that passes is changed:
// its score goes into its metadata as "prediction_score" and its value
// becomes the task concept's.
bool filter_concept(PyObject* config, PyObject* concept, std::int64_t data_type,
                    PyObject* parent_region) {
  // None is how config_for reports an id that is not in the active set, either unknown to the task
  // or outside its time window.
  if (config == Py_None) return false;
  const Rule& rule = rule_of(config);
  // With a mask of binary 10, a data type of 01 gives 0 and is dropped, while 10 or 11 shares a
  // bit and goes on to the score test.
  if ((data_type & rule.annotation_data_types) == 0) return false;
  // Taken before the value is overwritten below, so the metadata receives the predicted score. For
  // the same reason a concept should pass through here once: a second pass would test the task
  // concept's value as if it were the score.
  SafeRef score = VP_GETATTR(concept, "value");
  if (!in_range(to_double(score.get()), rule.threshold)) return false;
  SafeRef polygon = VP_GETATTR(config, "polygon");
  if (!region_in_polygon(parent_region, polygon.get())) return false;
  // The checks are done by now, so a concept that is refused keeps its value and metadata
  // unchanged.
  SafeRef metadata = VP_GETATTR(concept, "metadata");
  check(PyObject_SetItem(metadata.get(), VP_NAME("prediction_score").ptr(), score.get()));
  SafeRef value = real(rule.value);
  VP_SETATTR(concept, "value", value.get());
  return true;
}

// The config of a concept id in the active set, or None.
SafeRef config_for(PyObject* active, PyObject* concept) {
  SafeRef id = VP_GETATTR(concept, "id");
  // The direct lookup is for a plain dict, which is what refresh_active_configs stores. Another
  // mapping, or a dict subclass with its own get, goes through the method call below.
  if (PyDict_CheckExact(active)) {
    PyObject* found = PyDict_GetItemWithError(active, id.get());
    // A null result means either a missing key or a failed lookup, for instance an id that cannot
    // be hashed; only the error indicator tells them apart.
    if (found == nullptr && PyErr_Occurred() != nullptr) throw PyErrorSet{};
    // The dict merely lends its entry, so the result needs a reference of its own to outlast the
    // dict.
    return found != nullptr ? SafeRef::borrow(found) : none();
  }
  SafeRef getter = VP_GETATTR(active, "get");
  return call(getter.get(), id.get());
}

// Declared ahead because filter_region and filter_data call each other: a region holds data, and
// that data may hold regions again.
bool filter_data(PyObject* self, PyObject* data, std::int64_t data_type, PyObject* parent_region);

bool filter_region(PyObject* self, PyObject* region) {
  SafeRef info = VP_GETATTR(region, "region_info");
  // A region without a bounding box cannot be placed, so it is refused together with everything
  // nested in it, even if no active concept has a polygon.
  SafeRef has_box = VP_CALL_METHOD(info.get(), "HasField", VP_NAME("bounding_box").ptr());
  if (!truthy(has_box.get())) return false;
  SafeRef data = VP_GETATTR(region, "data");
  // Inside a region the data type is the bounding-box one, whatever type the outer call was given,
  // and this region becomes the parent. Deeper concepts are thus judged by their nearest region,
  // and the region survives only if something in it does.
  return filter_data(self, data.get(), g.bounding_box, region);
}

// Keeps the elements of a repeated field that `keep` accepts, in order; the
// field is changed only when something is dropped, and cleared when nothing
// is kept. Returns whether anything was kept.
template <class Keep>
bool prune_repeated(PyObject* data, PyObject* name, PyObject* field, Keep&& keep) {
  // Repeated fields are sequences by the mapping protocol (index keys).
  const Py_ssize_t n = PyObject_Size(field);
  if (n < 0) throw PyErrorSet{};
  // Positions are collected first and deleted afterwards. Deleting during the walk would shift the
  // later elements, so that some were skipped.
  std::vector<Py_ssize_t> dropped;
  for (Py_ssize_t i = 0; i < n; ++i) {
    SafeRef index = checked(PyLong_FromSsize_t(i));
    SafeRef element = checked(PyObject_GetItem(field, index.get()));
    // keep may also change the element it accepts, as filter_concept does. That works because
    // indexing a repeated message field gives the stored message, not a copy.
    if (!keep(element.get())) dropped.push_back(i);
  }
  // An empty field also lands here, as 0 equals 0, and reports that nothing was kept.
  if (static_cast<Py_ssize_t>(dropped.size()) == n) {
    VP_CALL_METHOD(data, "ClearField", name);
    return false;
  }
  // Deletes from the back so that the remaining positions stay right. With five elements and
  // positions 1 and 3 dropped, 3 goes first and then 1; going forward, removing 1 would move the
  // fifth element to position 3 and delete it instead.
  for (auto it = dropped.rbegin(); it != dropped.rend(); ++it) {
    SafeRef index = checked(PyLong_FromSsize_t(*it));
    check(PyObject_DelItem(field, index.get()));
  }
  return true;
}

// The active set as of the last refresh, read under the lock.
SafeRef active_snapshot(PyObject* self) {
  // The lock covers fetching the reference and not its later use. That is enough because a refresh
  // stores a new dict and leaves the old one as it was, so a caller can go on reading its
  // snapshot. Code that changed the stored dict in place would break this.
  HeldLock hold(VP_GETATTR(self, "_active_configs_lock"));
  if (!hold.acquire()) throw PyErrorSet{};
  return VP_GETATTR(self, "_active_configs");
}

bool filter_data(PyObject* self, PyObject* data, std::int64_t data_type, PyObject* parent_region) {
  // The concepts of one level are judged by one snapshot, even if the refresher swaps the set
  // meanwhile. Nested data takes a snapshot of its own when its turn comes.
  SafeRef active = active_snapshot(self);
  // ListFields returns a separate list of (descriptor, value) pairs for the fields that are set,
  // so clearing fields inside the loop does not disturb the walk.
  SafeRef fields = VP_CALL_METHOD(data, "ListFields");
  bool has_concepts = false;
  const Py_ssize_t n = PyList_Size(fields.get());
  if (n < 0) throw PyErrorSet{};
  for (Py_ssize_t i = 0; i < n; ++i) {
    // Borrowed from the list, which stays alive and unchanged through the turn.
    PyObject* pair = PyList_GET_ITEM(fields.get(), i);
    SafeRef descriptor = checked(PySequence_GetItem(pair, 0));
    SafeRef value = checked(PySequence_GetItem(pair, 1));
    SafeRef name = VP_GETATTR(descriptor.get(), "name");
    if (PyUnicode_CompareWithASCIIString(name.get(), "concepts") == 0) {
      // The |= always runs the pruning on its right. A short-circuiting || would skip the regions
      // once a concept was kept and leave them unfiltered.
      has_concepts |= prune_repeated(data, name.get(), value.get(), [&](PyObject* concept) {
        SafeRef config = config_for(active.get(), concept);
        return filter_concept(config.get(), concept, data_type, parent_region);
      });
    } else if (PyUnicode_CompareWithASCIIString(name.get(), "regions") == 0) {
      // The caller's data_type and parent_region are not passed on, since filter_region sets both
      // for what lies inside a region.
      has_concepts |= prune_repeated(data, name.get(), value.get(),
                                     [&](PyObject* region) { return filter_region(self, region); });
    } else {
      // Other kinds of content are removed even when concepts or regions are kept: the filter has
      // no rule that could allow them.
      VP_CALL_METHOD(data, "ClearField", name.get());
    }
  }
  // False also means that each field listed above has been cleared, either here or by
  // prune_repeated.
  return has_concepts;
}

PyObject* filter_method(PyObject*, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    PyObject *self, *data, *data_type = nullptr, *parent_region = Py_None;
    parse(args, kwargs, "OO|OO:filter", {"self", "data", "data_type", "parent_region"}, &self,
          &data, &data_type, &parent_region);
    // An omitted data_type means whole-input tagging, the same default that init publishes on the
    // Python function.
    const std::int64_t type = data_type != nullptr ? to_int64(data_type) : g.tag;
    return boolean(filter_data(self, data, type, parent_region));
  });
}

PyObject* filter_concept_method(PyObject*, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    // There is no self: init installs this as a static method, so the config comes first and may
    // be None, which gives False.
    PyObject *config, *concept, *data_type, *parent_region;
    parse(args, kwargs, "OOOO:_filter_concept",
          {"filter_config", "concept", "data_type", "parent_region"}, &config, &concept, &data_type,
          &parent_region);
    return boolean(filter_concept(config, concept, to_int64(data_type), parent_region));
  });
}

PyObject* filter_region_method(PyObject*, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    PyObject *self, *region;
    parse(args, kwargs, "OO:_filter_region", {"self", "region"}, &self, &region);
    return boolean(filter_region(self, region));
  });
}

// -- ConceptFilter: activity -------------------------------------------------------

void check_task_concept(PyObject* task_concept) {
  SafeRef config = VP_GETATTR(task_concept, "auto_annotation_config");
  const std::int64_t types = to_int64(VP_GETATTR(config.get(), "annotation_data_types").get());
  // Keeps the bits outside the supported pair. If the supported mask were binary 011 and the
  // concept asked for 101, the result would be 100 and the message would name 4. A mask of zero
  // passes this check, but its concept then matches no prediction.
  const std::int64_t unsupported = types & ~(g.tag | g.bounding_box);
  if (unsupported != 0) {
    raise(PyExc_NotImplementedError,
          "Unsupported annotation data types: " + std::to_string(unsupported));
  }
  const std::int64_t status = to_int64(VP_GETATTR(config.get(), "status_code").get());
  if (status != g.annotation_success) {
    raise(PyExc_NotImplementedError, "Unsupported status code: " + std::to_string(status));
  }
}

PyObject* filter_init(PyObject*, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    PyObject *self, *task_concepts;
    parse(args, kwargs, "OO:ConceptFilter", {"self", "task_concepts"}, &self, &task_concepts);
    SafeRef all = checked(PyDict_New());
    // The attribute and the local name refer to the same dict, so the entries added below show up
    // in the filter. After this method the code only reads it.
    VP_SETATTR(self, "_all_configs", all.get());
    SafeRef iterator = checked(PyObject_GetIter(task_concepts));
    while (PyObject* raw = PyIter_Next(iterator.get())) {
      SafeRef task_concept = SafeRef::steal(raw);
      // Runs before the config is built, so an unsupported type or status is reported ahead of a
      // bad polygon. The first task concept that fails ends the construction.
      check_task_concept(task_concept.get());
      SafeRef config = call(g.config_class, task_concept.get());
      SafeRef id = VP_GETATTR(VP_GETATTR(task_concept.get(), "concept").get(), "id");
      // A repeated concept id replaces the earlier config but keeps its place in the order, as
      // Python dicts do. That order settles ties in _next_activation.
      check(PyDict_SetItem(all.get(), id.get(), config.get()));
    }
    if (PyErr_Occurred() != nullptr) throw PyErrorSet{};
    SafeRef lock = new_lock();
    // The lock must exist before the refresh below, which takes it to store the active set.
    VP_SETATTR(self, "_active_configs_lock", lock.get());
    SafeRef empty = checked(PyDict_New());
    VP_SETATTR(self, "_active_configs", empty.get());
    // Makes the filter usable at once, without a refresher. It is called by its Python name, so a
    // subclass that overrides the method is respected.
    VP_CALL_METHOD(self, "refresh_active_configs");
    return none();
  });
}

// Calls `visit(id, config, rule)` for every config, in order.
template <class Visit>
void for_each_config(PyObject* self, Visit&& visit) {
  SafeRef all = VP_GETATTR(self, "_all_configs");
  SafeRef items = VP_CALL_METHOD(all.get(), "items");
  SafeRef iterator = checked(PyObject_GetIter(items.get()));
  while (PyObject* raw = PyIter_Next(iterator.get())) {
    SafeRef item = SafeRef::steal(raw);
    SafeRef id = checked(PySequence_GetItem(item.get(), 0));
    SafeRef config = checked(PySequence_GetItem(item.get(), 1));
    // The item and config references last through the visit, which keeps the rule reference valid;
    // a visitor must not store that reference for later.
    visit(id.get(), config.get(), rule_of(config.get()));
  }
  if (PyErr_Occurred() != nullptr) throw PyErrorSet{};
}

PyObject* refresh_active_configs(PyObject*, PyObject* self) {
  return entry([&] {
    // One reading serves the whole pass, so two concepts with the same window cannot end up on
    // different sides of its edge.
    const double now = time_of_day_seconds(now_tod());
    SafeRef active = checked(PyDict_New());
    for_each_config(self, [&](PyObject* id, PyObject* config, const Rule& rule) {
      if (window_active_at(rule.window, now)) check(PyDict_SetItem(active.get(), id, config));
    });
    // Taken only for the swap, after the new set is complete, so threads that are filtering do not
    // wait for the window tests. If something above fails, the previous set stays in place.
    HeldLock hold(VP_GETATTR(self, "_active_configs_lock"));
    if (!hold.acquire()) throw PyErrorSet{};
    VP_SETATTR(self, "_active_configs", active.get());
    return none();
  });
}

PyObject* is_active(PyObject*, PyObject* self) {
  return entry([&] {
    SafeRef active = active_snapshot(self);
    const Py_ssize_t n = PyObject_Size(active.get());
    if (n < 0) throw PyErrorSet{};
    return boolean(n > 0);
  });
}

PyObject* is_empty(PyObject*, PyObject* self) {
  return entry([&] {
    // Needs no lock, because the set of configs is not changed once the filter has been built.
    SafeRef all = VP_GETATTR(self, "_all_configs");
    const Py_ssize_t n = PyObject_Size(all.get());
    if (n < 0) throw PyErrorSet{};
    return boolean(n == 0);
  });
}

// (shortest wait, start of the window that gives it), (None, None) when the
// filter holds no task concept. Ties go to the concept that comes first.
SafeRef next_activation(PyObject* self) {
  // Read once, so that the waits compared below are measured from the same moment.
  const TimeOfDay now = now_tod();
  bool found = false;
  Wait best;
  SafeRef start = none();
  for_each_config(self, [&](PyObject*, PyObject* config, const Rule& rule) {
    const Wait wait = wait_until_active(rule.window, now);
    // Only a strictly shorter wait replaces the best one. Waits of 30, 10 and 10 minutes select
    // the second concept, not the third.
    if (found && !(wait < best)) return;
    found = true;
    best = wait;
    SafeRef task_concept = VP_GETATTR(config, "task_concept");
    SafeRef auto_config = VP_GETATTR(task_concept.get(), "auto_annotation_config");
    SafeRef range = VP_GETATTR(auto_config.get(), "time_of_day_range");
    // Gives back the task concept's own start message, where the rule holds just a copy of its
    // numbers.
    start = VP_GETATTR(range.get(), "start");
  });
  SafeRef wait = found ? timedelta_of(best) : none();
  return tuple({wait.get(), start.get()});
}

PyObject* next_activation_method(PyObject*, PyObject* self) {
  return entry([&] { return next_activation(self); });
}

PyObject* time_until_active(PyObject*, PyObject* self) {
  return entry([&] {
    // Computes afresh on each call. This method and next_active_time_of_day read the clock
    // separately, so a caller that needs a matching pair should take both from one
    // _next_activation call.
    SafeRef pair = VP_CALL_METHOD(self, "_next_activation");
    return checked(PySequence_GetItem(pair.get(), 0));
  });
}

PyObject* next_active_time_of_day(PyObject*, PyObject* self) {
  return entry([&] {
    SafeRef pair = VP_CALL_METHOD(self, "_next_activation");
    return checked(PySequence_GetItem(pair.get(), 1));
  });
}

PyMethodDef g_filter_methods[] = {
    {"__init__", vp::glue::c_body(filter_init), kVarargsKeywords,
     "__init__(self, task_concepts)\n--\n\n"},
    {"is_active", is_active, METH_O,
     "is_active(self)\n--\n\nWhether a task concept is active as of the last refresh."},
    {"is_empty", is_empty, METH_O,
     "is_empty(self)\n--\n\nWhether the filter holds no task concept."},
    {"filter", vp::glue::c_body(filter_method), kVarargsKeywords,
     "filter(self, data, data_type=..., parent_region=None)\n--\n\n"
     "Prunes the data in place to what the active task concepts allow; returns whether "
     "anything was kept."},
    {"refresh_active_configs", refresh_active_configs, METH_O,
     "refresh_active_configs(self)\n--\n\n"
     "Recomputes the active task concepts for the current UTC time of day."},
    {"time_until_active", time_until_active, METH_O,
     "time_until_active(self)\n--\n\n"
     "The time until a task concept is active (zero when one is); None without task concepts."},
    {"next_active_time_of_day", next_active_time_of_day, METH_O,
     "next_active_time_of_day(self)\n--\n\n"
     "The start of the window that opens first; None without task concepts."},
    {"_next_activation", next_activation_method, METH_O, "_next_activation(self)\n--\n\n"},
    {"_filter_region", vp::glue::c_body(filter_region_method), kVarargsKeywords,
     "_filter_region(self, region)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Kept out of g_filter_methods because init must wrap it as a static method, while the entries of
// that table receive self.
PyMethodDef g_filter_concept = {
    "_filter_concept", vp::glue::c_body(filter_concept_method), kVarargsKeywords,
    "_filter_concept(filter_config, concept, data_type, parent_region)\n--\n\n"};

// -- ConceptFilterRefresher ----------------------------------------------------------

PyObject* refresher_init(PyObject*, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    PyObject *self, *concept_filter, *logger, *interval, *inactive_callback = Py_None;
    parse(args, kwargs, "OOOO|O:ConceptFilterRefresher",
          {"self", "concept_filter", "logger", "interval", "inactive_callback"}, &self,
          &concept_filter, &logger, &interval, &inactive_callback);
    VP_SETATTR(self, "concept_filter", concept_filter);
    VP_SETATTR(self, "logger", logger);
    VP_SETATTR(self, "interval", interval);
    VP_SETATTR(self, "inactive_callback", inactive_callback);
    SafeRef event = VP_CALL_METHOD(g.threading, "Event");
    // Shared by the refresh loop and wait_for_task_activation, so one stop() ends both. Nothing
    // here clears it: after a stop, a wait for a later window returns False at its first pause.
    VP_SETATTR(self, "_stop_event", event.get());
    // A bound method, so the thread's target keeps the refresher alive, and a subclass may supply
    // its own loop.
    SafeRef target = VP_GETATTR(self, "_refresh_loop");
    // The thread is only created here; start() sets it going. As a daemon it does not hold up the
    // interpreter's exit.
    SafeRef thread = make_thread(target.get(), "concept-filter-time-of-day-refresh", true);
    VP_SETATTR(self, "_refresh_thread", thread.get());
    return none();
  });
}

PyObject* refresher_start(PyObject*, PyObject* self) {
  return entry([&] {
    SafeRef thread = VP_GETATTR(self, "_refresh_thread");
    // A Python thread can be started once, so a refresher that was stopped cannot be started
    // again; a new one is needed.
    VP_CALL_METHOD(thread.get(), "start");
    return none();
  });
}

PyObject* refresher_stop(PyObject*, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    PyObject *self, *wait;
    parse(args, kwargs, "OO:stop", {"self", "wait"}, &self, &wait);
    SafeRef event = VP_GETATTR(self, "_stop_event");
    // Must come before the join: the loop leaves on this event, so joining first could wait
    // without end.
    VP_CALL_METHOD(event.get(), "set");
    // Without waiting, a turn already under way may still refresh the filter and call the inactive
    // callback after stop has returned.
    if (!truthy(wait)) return none();
    // Not from the refresher thread itself (its inactive callback): the loop
    // ends at its next wait anyway.
    join_unless_current(VP_GETATTR(self, "_refresh_thread").get());
    return none();
  });
}

void log_line(PyObject* logger, const char* level, const std::string& text) {
  // A failing logger is passed on as an error. In refresh_turn that error is caught and logged,
  // whereas in wait_for_task_activation it reaches the caller.
  if (!vp::glue::log_call(logger, level, text.c_str())) throw PyErrorSet{};
}

// "Task is scheduled to start in <wait>." and the wait of this round.
double round_timeout(PyObject* self, PyObject* logger, PyObject* until, PyObject* wait_interval,
                     PyObject* wait_callback) {
  log_line(logger, "warning", "Task is scheduled to start in " + to_utf8(until) + ".");
  // Runs once a round, before the pause, so with a wait_interval it acts as a regular sign of
  // life. The wait was computed earlier, so the time the callback takes comes on top of it.
  if (wait_callback != Py_None) call(wait_callback);
  PyObject* limit = until;
  // The shorter of the two wins. With 10 minutes to go and an interval of 1 minute the result is
  // 60.0; with 30 seconds to go it is 30.0. The comparison itself can fail, which check turns into
  // an exception.
  if (wait_interval != Py_None && check(PyObject_RichCompareBool(wait_interval, until, Py_LT))) {
    limit = wait_interval;
  }
  return to_double(VP_CALL_METHOD(limit, "total_seconds").get());
}

PyObject* wait_for_task_activation(PyObject*, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    PyObject *self, *max_wait, *wait_interval = Py_None, *wait_callback = Py_None;
    parse(args, kwargs, "OO|OO:wait_for_task_activation",
          {"self", "max_wait", "wait_interval", "wait_callback"}, &self, &max_wait, &wait_interval,
          &wait_callback);
    SafeRef filter = VP_GETATTR(self, "concept_filter");
    SafeRef logger = VP_GETATTR(self, "logger");
    // The stored set may be old, particularly if the refresher thread was not started, so the wait
    // begins with a fresh one.
    VP_CALL_METHOD(filter.get(), "refresh_active_configs");
    if (truthy(VP_CALL_METHOD(filter.get(), "is_active").get())) return boolean(true);
    log_line(logger.get(), "warning", "Task is not active based on time_of_day_range.");
    while (!truthy(VP_CALL_METHOD(filter.get(), "is_active").get())) {
      SafeRef until = VP_CALL_METHOD(filter.get(), "time_until_active");
      // A wait equal to max_wait is still accepted. The limit is compared anew each round with the
      // time left until activation, not with the time already spent waiting.
      if (!check(PyObject_RichCompareBool(until.get(), max_wait, Py_LE))) {
        log_line(logger.get(), "warning",
                 "Task is not active based on time_of_day_range. Next active time is in " +
                     to_utf8(until.get()) + ", which is longer than the max wait time of " +
                     to_utf8(max_wait) + ".");
        return boolean(false);
      }
      SafeRef timeout =
          real(round_timeout(self, logger.get(), until.get(), wait_interval, wait_callback));
      SafeRef event = VP_GETATTR(self, "_stop_event");
      // Pausing on the stop event instead of sleeping lets stop() end the wait at once.
      VP_CALL_METHOD(event.get(), "wait", timeout.get());
      // Checked before the refresh, so a stop wins even if the window opens at that very moment.
      if (truthy(VP_CALL_METHOD(event.get(), "is_set").get())) return boolean(false);
      // If the pause was cut short by wait_interval or ended slightly early, the filter is still
      // inactive after this and the loop goes another round with the time that is left.
      VP_CALL_METHOD(filter.get(), "refresh_active_configs");
    }
    log_line(logger.get(), "info", "Task is now active based on time_of_day_range.");
    return boolean(true);
  });
}

// One turn: refresh, then report an active-to-inactive edge. A failing
// refresh leaves the activity as it was and the next turn tries again; a
// failing callback does not stop the turns either.
void refresh_turn(PyObject* self, PyObject* filter, bool& last_active) {
  // Starts from the old state and is set inside the guarded block, so it takes the new state only
  // when both calls succeeded.
  bool current = last_active;
  if (!logging_errors(self, "logger", "Failed to refresh the time_of_day_range state of the task",
                      [&] {
                        VP_CALL_METHOD(filter, "refresh_active_configs");
                        current = truthy(VP_CALL_METHOD(filter, "is_active").get());
                      })) {
    return;
  }
  // Only the change from active to inactive is reported. For active, inactive, inactive, active,
  // the callback runs once, on the second turn.
  if (last_active && !current) {
    // Guarded separately so that an error in here does not skip the update of last_active below. A
    // callback that failed is therefore not repeated on the next turn.
    logging_errors(self, "logger", "Failed to handle the task becoming inactive", [&] {
      SafeRef logger = VP_GETATTR(self, "logger");
      log_line(logger.get(), "warning", "Task became inactive due to time_of_day_range.");
      SafeRef callback = VP_GETATTR(self, "inactive_callback");
      if (callback.get() != Py_None) call(callback.get());
    });
  }
  last_active = current;
}

PyObject* refresh_loop(PyObject*, PyObject* self) {
  return entry([&] {
    SafeRef filter = VP_GETATTR(self, "concept_filter");
    // The state before the first pause counts as the starting point, so a window that closes
    // during the first interval is still reported.
    bool last_active = truthy(VP_CALL_METHOD(filter.get(), "is_active").get());
    for (;;) {
      // Looked up again on each turn, so a changed interval applies from the next pause on.
      SafeRef interval = VP_GETATTR(self, "interval");
      SafeRef seconds = VP_CALL_METHOD(interval.get(), "total_seconds");
      SafeRef event = VP_GETATTR(self, "_stop_event");
      // Event.wait returns True once the event is set and False when the time runs out, so it
      // serves as both the timer and the exit. The pause comes first: the first refresh happens
      // one interval after the start.
      if (truthy(VP_CALL_METHOD(event.get(), "wait", seconds.get()).get())) break;
      refresh_turn(self, filter.get(), last_active);
    }
    return none();
  });
}

PyMethodDef g_refresher_methods[] = {
    {"__init__", vp::glue::c_body(refresher_init), kVarargsKeywords,
     "__init__(self, concept_filter, logger, interval, inactive_callback=None)\n--\n\n"},
    {"start", refresher_start, METH_O,
     "start(self)\n--\n\n"
     "Start the background thread that refreshes active configs based on time_of_day_range."},
    {"stop", vp::glue::c_body(refresher_stop), kVarargsKeywords,
     "stop(self, wait)\n--\n\n"
     "Stop the background refresh thread. Call when the filter is no longer needed."},
    {"wait_for_task_activation", vp::glue::c_body(wait_for_task_activation), kVarargsKeywords,
     "wait_for_task_activation(self, max_wait, wait_interval=None, wait_callback=None)\n--\n\n"
     "Waits until a task concept is active; returns False when the next activation is "
     "farther away than max_wait or the refresher is stopped."},
    {"_refresh_loop", refresh_loop, METH_O, "_refresh_loop(self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

void load_globals(const py::object& config_class) {
  // Stands before the early return so that a repeated load switches filter_init to the newly built
  // class, while the imported modules and enum numbers are kept from the first load.
  g.config_class = vp::glue::leak(config_class).ptr();
  if (g.threading != nullptr) return;
  py::module_ resources = py::module_::import("vantor_grpc.grpc.api.resources_pb2");
  py::module_ codes = py::module_::import("vantor_grpc.grpc.api.status.status_code_pb2");
  g.threading = vp::glue::leak(py::module_::import("threading")).ptr();
  g.time_of_day =
      vp::glue::leak(py::module_::import("vantor_grpc.grpc.api.utils.time_pb2").attr("TimeOfDay"))
          .ptr();
  py::object types = resources.attr("AnnotationDataType");
  // Value looks an enum number up by its name, so the numbers come from the API definition and are
  // not repeated here.
  g.tag = types.attr("Value")("TAG").cast<std::int64_t>();
  g.bounding_box = types.attr("Value")("BOUNDING_BOX").cast<std::int64_t>();
  g.annotation_success = codes.attr("ANNOTATION_SUCCESS").cast<std::int64_t>();
}

}  // namespace

void init(py::module_& m) {
  for (PyMethodDef* def = g_functions; def->ml_name != nullptr; ++def) {
    m.attr(def->ml_name) = vp::glue::c_function(def, kModule);
  }
  py::object config_class = vp::glue::new_class(
      "ConceptFilterConfig", kModule, py::tuple(),
      [](py::dict& ns) { vp::glue::add_methods(ns, g_config_methods); },
      "The settings of one task concept: the task concept itself and its region-of-interest "
      "polygon (None without points).");
  py::object filter_class = vp::glue::new_class(
      "ConceptFilter", kModule, py::tuple(),
      [](py::dict& ns) {
        vp::glue::add_methods(ns, g_filter_methods);
        // Replaces plain function binding: called on an instance, _filter_concept must not receive
        // self as its filter_config.
        ns["_filter_concept"] =
            vp::glue::static_method(vp::glue::c_function(&g_filter_concept, kModule));
      },
      "Validates a task's concepts and prunes predictions to what they allow: score "
      "thresholds, polygon regions and UTC time-of-day windows.");
  py::object refresher_class = vp::glue::new_class(
      "ConceptFilterRefresher", kModule, py::tuple(),
      [](py::dict& ns) { vp::glue::add_methods(ns, g_refresher_methods); },
      "Keeps a concept filter's active concepts in step with the UTC time of day.");
  // Has to run after the config class exists and before the lines below, which read g.tag and
  // g.bounding_box; until then both are 0.
  load_globals(config_class);
  py::dict filter_defaults;
  filter_defaults["data_type"] = g.tag;
  // Fetches the function from the class's own __dict__, without attribute binding, and attaches
  // the default for Python to show. filter_method applies g.tag itself when the argument is
  // missing, so the two must agree.
  vp::glue::with_defaults(filter_class.attr("__dict__")["filter"], filter_defaults);
  // The same mask that check_task_concept uses to refuse other types; widening one calls for
  // widening the other.
  m.attr("SUPPORTED_ANNOTATION_DATA_TYPES") = g.tag | g.bounding_box;
  m.attr("ConceptFilterConfig") = config_class;
  m.attr("ConceptFilter") = filter_class;
  m.attr("ConceptFilterRefresher") = refresher_class;
}

}  // namespace vantor_protocol::utils::auto_annotation_task::concept_filter
