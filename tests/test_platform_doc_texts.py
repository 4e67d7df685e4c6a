"""The doc texts of the platform client's functions and classes, exactly."""

import pytest

from zorv_plexa.corvane import schemas
from zorv_plexa.corvane.dataset import methods
from zorv_plexa.server.handlers.corvane import (
    about_route,
    artifact_shelf_route,
    tenancy_route,
    upgrade_route,
    venture_route,
)

DOCS = [
    ("get_dataset_list", methods.get_dataset_list, "Return datasets for the current project."),
    ("create_dataset", methods.create_dataset, "Create a new dataset in the current project."),
    ("create_dataset_version_by_id", methods.create_dataset_version_by_id, "Create a new version for an existing dataset."),
    ("get_code_snippet_to_upload_dataset", methods.get_code_snippet_to_upload_dataset, "Return a code snippet for uploading tabular data."),
    ("get_code_snippet_to_import_dataset", methods.get_code_snippet_to_import_dataset, "Return a code snippet for importing a dataset version."),
    ("mount_dataset", methods.mount_dataset, "Mount project datasets via rclone WebDAV."),
    ("TokenInfo", schemas.TokenInfo, "Authentication token information."),
    ("UserInfo", schemas.UserInfo, "User profile information."),
    ("WorkspaceInfo", schemas.WorkspaceInfo, "Workspace information."),
    ("ProjectInfo", schemas.ProjectInfo, "Project information."),
    ("DatasetInfo", schemas.DatasetInfo, "Dataset information."),
    ("DatasetVersionInfo", schemas.DatasetVersionInfo, "Dataset version information."),
    ("ModelRegistryInfo", schemas.ModelRegistryInfo, "Model registry information."),
    ("ZORVCorvaneTenancyRoute.get", tenancy_route.ZORVCorvaneTenancyRoute.get, "GET method to retrieve connected workspaces."),
    ("ZORVCorvaneArtifactShelfRoute.get", artifact_shelf_route.ZORVCorvaneArtifactShelfRoute.get, "GET method to retrieve model registry list."),
    ("ZORVCorvaneVentureRoute.get", venture_route.ZORVCorvaneVentureRoute.get, "GET method to retrieve joined projects."),
    ("ZORVCorvaneTenancyRoute.post", tenancy_route.ZORVCorvaneTenancyRoute.post, "POST method to set workspace id."),
    ("ZORVCorvaneArtifactShelfRoute.post", artifact_shelf_route.ZORVCorvaneArtifactShelfRoute.post, "POST method to set model registry id."),
    ("ZORVCorvaneVentureRoute.post", venture_route.ZORVCorvaneVentureRoute.post, "POST method to set project id."),
    ("ZORVCorvaneAboutRoute", about_route.ZORVCorvaneAboutRoute, None),
    ("ZORVCorvaneUpgradeRoute", upgrade_route.ZORVCorvaneUpgradeRoute, None),
]


@pytest.mark.parametrize("name, obj, doc", DOCS, ids=[d[0] for d in DOCS])
def test_doc_text(name, obj, doc):
    assert obj.__doc__ == doc

