"""Cache archives made in the tests with Python's tarfile."""
import collections
import gzip
import io
import json
import tarfile

from zorv_plexa_core.misc.models import ZORVPlexaComponentModel

CODE_A = "import sys\nimport os\nx=1"
CODE_B = "y = x + 1\n"


def file_member(name, data=b"x", **fields):
    info = tarfile.TarInfo(name)
    info.size = len(data)
    info.mode = fields.pop("mode", 0o644)
    for key, value in fields.items():
        setattr(info, key, value)
    return info, data


def special_member(name, kind, **fields):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.mode = fields.pop("mode", 0o755 if kind == tarfile.DIRTYPE else 0o644)
    for key, value in fields.items():
        setattr(info, key, value)
    return info, None


def dir_member(name, **fields):
    return special_member(name, tarfile.DIRTYPE, **fields)


def symlink_member(name, target):
    return special_member(name, tarfile.SYMTYPE, linkname=target, mode=0o777)


def hardlink_member(name, target):
    return special_member(name, tarfile.LNKTYPE, linkname=target)


def tar_bytes(members, mode="w:gz"):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode=mode, format=tarfile.PAX_FORMAT) as tar:
        for info, data in members:
            tar.addfile(info, io.BytesIO(data) if data is not None else None)
    return buf.getvalue()


def pipeline_entry(entries):
    """The pipeline entry as the export writes it: {id: {six keys}}."""
    out = {}
    for identifier, fields in entries.items():
        out[identifier] = {
            "component_name": fields.get("name", identifier),
            "component_metadata": {"tags": [], "attributes": {}},
            "component_cell_code": fields.get("code", ""),
            "component_cache_dir": fields.get("cache_dir", f"/elsewhere/{identifier}"),
            "execution_status": "successful",
            "parent_ids": fields.get("parents", []),
        }
    return json.dumps(out).encode()


def entry_member(entries):
    return file_member("pipeline.json", pipeline_entry(entries))


def components(*specs):
    """Current components: (identifier, code, [parent ids]) in graph order."""
    out = collections.OrderedDict()
    for identifier, code, parents in specs:
        out[identifier] = ZORVPlexaComponentModel(
            identifier=identifier, code=code, parents=[{"id": p} for p in parents]
        )
    return out


# The current pipeline most tests import into: a -> b.
CURRENT = (("a", CODE_A, []), ("b", CODE_B, ["a"]))
FITTING = {"a": {"code": CODE_A}, "b": {"code": CODE_B, "parents": ["a"]}}


def fitting_archive(*more):
    return tar_bytes(
        [
            entry_member(FITTING),
            dir_member("component-a"),
            file_member("component-a/out.pkl", b"pickle" * 100),
            dir_member("component-b"),
            file_member("component-b/deep/result.txt", b"result"),
            *more,
        ]
    )


def truncated_gzip(data, keep):
    """The first `keep` bytes of a gzip stream of `data`."""
    return gzip.compress(data)[:keep]
