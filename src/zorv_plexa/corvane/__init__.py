"""Client of the Corvane platform: settings, HTTP calls, records and the choice of
workspace, project and model registry."""

from .model_registries.methods import get_model_registry_list, set_model_registry
from .projects.methods import get_joined_projects, set_joined_project
from .workspaces.methods import get_joined_workspaces, set_joined_workspace

__all__ = [
    "get_joined_workspaces",
    "set_joined_workspace",
    "get_joined_projects",
    "set_joined_project",
    "get_model_registry_list",
    "set_model_registry",
]
