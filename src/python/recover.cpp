// yarnel.recover: Yarnel-recover on images, its report given back as objects.
#include "module.h"

#include "cli/files.h"
#include "cli/recover_map.h"
#include "cli/recover_report.h"

#include <yarnel/recovery.h>

#include <cerrno>

namespace yarnel::python {

namespace {

// Yarnel-recover on images into output: its files written as it writes them,
// and its report returned as objects (types.SimpleNamespace, keys as in
// report.json). mapfile names ddrescue's mapfile of the one image.
py::object recover_call(const py::handle &images_object, const py::handle &output_object,
                        const py::handle &mapfile_object, bool nested)
{
    // A str or bytes can itself be iterated: without this check "a.img" would be taken as five
    // paths of one character each.
    if (py::isinstance<py::str>(images_object) || py::isinstance<py::bytes>(images_object))
        throw py::type_error("images must be a list of paths, not one path");
    std::vector<std::string> images;
    std::vector<path_arg> image_args;
    // The two lists run in parallel: images holds plain bytes for the work without the GIL,
    // image_args keeps the Python objects for raising errors.
    for (const py::handle image : images_object) {
        image_args.push_back(to_path(image));
        images.push_back(image_args.back().bytes);
    }
    const path_arg output = to_path(output_object);
    yarnel::recovery r;
    interrupts stop;
    yarnel::recovery_options options;
    options.nested = nested;
    options.map = mapfile_arg(mapfile_object);
    options.stop = [&stop] { return stop.raised(); };
    bool opened = false;
    bool reserved = false;
    int error = 0;
    std::string failed;
    std::string json;
    {
        py::gil_scoped_release unlocked;
        opened = r.open(images, output.bytes, options);
        const std::string prefix = cli::directory_prefix(output.bytes.c_str());
        if (opened) {
            // Set before the first attempt, so that a report that cannot be reserved is the file
            // named in the OSError.
            failed = prefix + "report.json";
            // The report's place is taken before the run, so no recovery starts when it cannot be
            // had. errno is read at once, before another call can change it.
            reserved = cli::reserve_report(failed);
            error = reserved ? 0 : errno;
        }
        if (reserved) {
            (void)r.run();
            json = cli::recovery_json(r.report(), r.failure() ? r.report().stopped : std::string());
            // The || stops at the first write that fails, which leaves errno as that write set it.
            if (!cli::write_report(prefix + "report.json", json) || !cli::write_maps(prefix, r.report(), failed) ||
                !cli::write_read_maps(prefix, r, failed))
                error = errno;
        }
    }
    // Raised only now, so an interrupted run has already had its report and maps written.
    stop.raise_pending();
    // Must precede the next check: when opening failed, reserved is false too and would be raised
    // as an OSError about the report.
    if (!opened)
        raise_recovery_failure(r.failure(), opened, image_args, output);
    // A failure that left errno at 0 is raised as EIO, so the OSError has an errno. A file that
    // could not be written takes precedence over a failure of the run itself.
    if (error != 0 || !reserved)
        raise_os_error(error != 0 ? error : EIO, "", name_object(failed, output.as_bytes));
    if (r.failure())
        raise_recovery_failure(r.failure(), opened, image_args, output);
    const py::object loads = py::module_::import("json").attr("loads");
    const py::object names = py::module_::import("types").attr("SimpleNamespace");
    // json.loads calls the hook on each decoded object, inner ones first, so {"a": {"b": 1}} can
    // be read as x.a.b. Keys become keyword arguments of SimpleNamespace.
    return loads(json, py::arg("object_hook") = py::cpp_function([names](const py::dict &d) {
                     return names(**d);
                 }));
}

} // namespace

void init_recover(py::module_ &m)
{
    m.def("recover", &recover_call, py::arg("images"), py::arg("output"), py::arg("mapfile") = py::none(),
          py::arg("nested") = false,
          "Recovers every container in images into output as Yarnel-recover does (output must not exist\n"
          "or be empty) and returns its report.json as objects. mapfile names ddrescue's mapfile of the\n"
          "one image: bytes it did not rescue are unreadable. A refusal (a bad mapfile too) raises\n"
          "ValueError; an image or output the system refuses (missing, not a directory), a file that\n"
          "cannot be written or a run that cannot finish OSError with its errno; kinds are None.");
}

} // namespace yarnel::python
