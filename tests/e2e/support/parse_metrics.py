"""Reads a /metrics page on standard input with the Prometheus client's own
parser and writes what it found, one line each:

    family NAME TYPE HELP
    sample NAME{LABEL="VALUE",...} VALUE     (labels sorted by name)

A page the parser refuses ends with status 1 and its error."""
import sys

from prometheus_client.parser import text_string_to_metric_families


def main():
    text = sys.stdin.read()
    try:
        families = list(text_string_to_metric_families(text))
    except Exception as e:  # the parser's own refusal
        print(f"unparsable page: {e}", file=sys.stderr)
        return 1
    for f in families:
        print(f"family {f.name} {f.type} {f.documentation}")
        for s in f.samples:
            labels = ",".join(f'{k}="{v}"' for k, v in sorted(s.labels.items()))
            print(f"sample {s.name}{{{labels}}} {s.value!r}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
