"""Pipeline model and utilities shared by the kernel side and the server."""
