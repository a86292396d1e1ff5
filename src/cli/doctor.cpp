#include "cli/doctor.hpp"

#include "cli/console.hpp"
#include "cli/parse/values.hpp"
#include "platform/notices.hpp"

namespace ostrand::cli {

Result<speedcheck::DoctorJob> doctor_job(const DoctorArgs& args) {
    speedcheck::DoctorJob job;
    job.test_size = OST_TRY(parse_size("--size", args.size));
    if (job.test_size == 0) return fail("--size must be more than zero");
    job.size_text = args.size;
    job.paths = args.paths;
    job.quiet = args.quiet;
    job.host = args.host;
    job.far_paths = args.far_paths;
    const DoctorSsh& s = args.doctor_ssh;
    job.far = {s.ssh, s.ssh_port, s.identity, s.ssh_option, s.remote_path};
    return job;
}

Result<void> doctor_command(DoctorArgs args) {
    speedcheck::DoctorJob job = OST_TRY(doctor_job(args));
    return speedcheck::run_doctor(job, console_notices());
}

}  // namespace ostrand::cli
