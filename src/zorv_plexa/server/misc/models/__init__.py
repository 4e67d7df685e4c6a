from .host_facts import JupyterHostServerFactsModel
from .graph_revision import (
    ZORVPlexaComponentUpdateModel,
    ZORVPlexaGraphRevisionComponentModel,
    ZORVPlexaGraphRevisionModel,
)
