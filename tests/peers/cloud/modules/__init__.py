"""The stateful modules of the stand-in (accounts, sync state, ...), loaded at start in the
order of MODULES. A module is a file in this folder with

    def register(cloud):
        cloud.routes.add("core", "GET", "/api/hubs/{hub_id}", handler)

where cloud is the running app.Cloud (routes, state_dir, stop_event). Scripted replies still
come before a module's routes, so tests can override or break any route.
"""

MODULES = ("accounts", "sync", "commands", "signaling", "streams", "workflows", "assets", "logs",
           "updates", "thumbnails")
