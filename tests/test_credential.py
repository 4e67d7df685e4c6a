"""Credential variables, exercised inside a real IPython shell (a child
process, so that no shell leaks into the server tests) and inside a real
kernel."""

import json
import subprocess
import sys
import textwrap

import pytest

from zorv_plexa.common import credential
from zorv_plexa.common.credential import (
    CREDENTIAL_DIRECTIVE_PREFIX,
    generate_credential_directive,
    is_credential_var_name,
)

D = CREDENTIAL_DIRECTIVE_PREFIX
A = "plexa_credential__a"
B = "plexa_credential__b"


def run_python(body, payload=None):
    """Run `body` in a fresh interpreter; it prints one JSON line, which is returned."""
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(body)],
        input=json.dumps(payload),
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


def test_constants_and_pure_functions():
    assert credential.CREDENTIAL_VAR_PREFIX == "plexa_credential__"
    assert D == "# plexa-credential: "
    for name, expected in [
        ("plexa_credential__", True),
        ("plexa_credential__token", True),
        ("plexa_credential_", False),
        ("Plexa_Credential__token", False),
        ("PLEXA_CREDENTIAL__token", False),
        ("my_plexa_credential__token", False),
        ("", False),
    ]:
        assert is_credential_var_name(name) is expected, name
    assert is_credential_var_name(var_name="plexa_credential__x") is True
    assert generate_credential_directive("plexa_credential__x") == "\n# plexa-credential: plexa_credential__x\n"
    # The name goes in unaltered.
    assert generate_credential_directive(var_name="a b\n") == "\n# plexa-credential: a b\n\n"
    assert credential.ZMQInteractiveShell.__name__ == "ZMQInteractiveShell"


@pytest.mark.parametrize(
    "call",
    [
        lambda: is_credential_var_name(b"plexa_credential__x"),
        lambda: is_credential_var_name(None),
        lambda: generate_credential_directive(var_name=3),
        lambda: credential.inject_credential_to_user_ns("x", b"v"),
        lambda: credential.get_credentials_from_code(code=["# plexa-credential: x"]),
    ],
)
def test_arguments_must_be_text(call):
    with pytest.raises(TypeError, match="var_name|value|code"):
        call()


CODE_CASES = [
    # (code, expected items in order)
    ("", []),
    ("x = 1\nprint(x)", []),
    (generate_credential_directive(A) + "x = 1", [[A, "secret-a"]]),
    (f"{D}missing_var", [["missing_var", ""]]),
    (f"{D}{A} further words here", [[A, "secret-a"]]),
    (f"{D}{A}\u00a0tail", [[A, "secret-a"]]),
    (f"  {D}{A}", []),
    (f"\t{D}{A}", []),
    (f"# plexa-credential:{A}", []),
    (f"#plexa-credential: {A}", []),
    (f"# Plexa-Credential: {A}", []),
    (f"x = 1  {D}{A}", []),
    (f"{D}{A}\r\nprint(1)\r\n", [[A, "secret-a"]]),
    (f"x = 1\r{D}{A}", []),
    (f"x = 1\u2028{D}{A}", []),
    (f"{D}{D}{B}", [[B, "secret-b"]]),
    (f"{D}{B} {D}{A}", [[B, "secret-b"]]),
    (f"{D}{B}\n{D}{A}\n{D}{B}", [[B, "secret-b"], [A, "secret-a"]]),
    (f"{D}other", [["other", 5]]),
    # A directive that names nothing is skipped; the rest still count.
    (f"{D}", []),
    (f"{D}   \t", []),
    (f"{D}\n{D}{A}\n{D}{D}\n{D}{B}", [[A, "secret-a"], [B, "secret-b"]]),
]

SHELL_BODY = """
    import json, sys
    # Imported before any shell exists: the shell must be looked up at call time.
    from zorv_plexa.common.credential import get_credentials_from_code, inject_credential_to_user_ns
    from IPython.core.interactiveshell import InteractiveShell

    shell = InteractiveShell.instance()
    assert inject_credential_to_user_ns("plexa_credential__a", "secret-a") is None
    inject_credential_to_user_ns(var_name="plexa_credential__b", value="secret-b")
    shell.run_cell("other = 2 + 3")
    seen = shell.run_cell("print(plexa_credential__a)")
    assert seen.success
    results = []
    for code in json.load(sys.stdin):
        results.append([list(item) for item in get_credentials_from_code(code).items()])
    print(json.dumps({"ns": shell.user_ns["plexa_credential__b"], "results": results}))
"""


def test_credentials_inside_ipython_shell():
    answer = run_python(SHELL_BODY, [code for code, _ in CODE_CASES])
    assert answer["ns"] == "secret-b"
    for (code, expected), got in zip(CODE_CASES, answer["results"]):
        assert got == expected, repr(code)


def test_without_a_shell():
    answer = run_python(
        """
        import json
        from zorv_plexa.common.credential import get_credentials_from_code, inject_credential_to_user_ns

        def error_of(call):
            try:
                call()
            except Exception as e:
                return type(e).__name__
            return None

        print(json.dumps({
            "inject": error_of(lambda: inject_credential_to_user_ns("plexa_credential__a", "v")),
            "plain": get_credentials_from_code("x = 1\\n# a comment"),
            "directive": error_of(lambda: get_credentials_from_code("# plexa-credential: plexa_credential__a")),
        }))
        """
    )
    assert answer == {"inject": "AttributeError", "plain": {}, "directive": "AttributeError"}


def test_round_trip_in_a_real_kernel():
    jupyter_client = pytest.importorskip("jupyter_client")
    manager, client = jupyter_client.manager.start_new_kernel(kernel_name="python3", startup_timeout=60)
    try:
        cell = textwrap.dedent(
            """
            import json
            from zorv_plexa.common.credential import (
                ZMQInteractiveShell, generate_credential_directive,
                get_credentials_from_code, inject_credential_to_user_ns)
            inject_credential_to_user_ns("plexa_credential__db", "pa55")
            code = "x = 1" + generate_credential_directive("plexa_credential__db") + "# plexa-credential: nothing_here"
            print(json.dumps([isinstance(get_ipython(), ZMQInteractiveShell),
                              plexa_credential__db, get_credentials_from_code(code)]))
            """
        )
        outputs = []
        reply = client.execute_interactive(
            cell, timeout=60, output_hook=lambda msg: outputs.append(msg)
        )
        assert reply["content"]["status"] == "ok", reply["content"]
        text = "".join(m["content"].get("text", "") for m in outputs if m["msg_type"] == "stream")
        assert json.loads(text.strip()) == [
            True,
            "pa55",
            {"plexa_credential__db": "pa55", "nothing_here": ""},
        ]
    finally:
        client.stop_channels()
        manager.shutdown_kernel(now=True)
