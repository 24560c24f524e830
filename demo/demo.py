"""A short session with the header check: load a skip list, ask about a few URLs."""

import argparse
import contextvars
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", default="build", help="the CMake build folder")
    options = parser.parse_args()
    sys.path[:0] = [str(ROOT / options.build / "lib"), str(ROOT / "standins" / "python")]

    import _twheadercheck
    from tw_vantrel import thread_local

    skip = ["127.0.0.1", "Telemetry.Example.com", "www.internal.example"]
    _twheadercheck.init_header_check(skip)
    print(f"skip list: {skip}\n")
    print(f"{'URL':48} {'inject':7} {'trace id':34} override")

    def ask(url):
        inject, trace_id, override = _twheadercheck.should_inject_headers(url)
        print(f"{url:48} {str(inject):7} {str(trace_id):34} {override}")

    for url in (
        "https://api.example.com/v1/orders?id=7",
        "http://127.0.0.1:8080/health",
        "https://telemetry.example.com/ingest",
        "https://internal.example/",
        "https://user:secret@www.internal.example:8443/x",
    ):
        ask(url)

    def with_override():
        thread_local.funcspan_override_ctx.set("checkout-span")
        ask("https://payments.example.com/charge")

    contextvars.copy_context().run(with_override)
    _twheadercheck.cleanup()


if __name__ == "__main__":
    main()
