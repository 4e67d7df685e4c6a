# Names other modules import through the package.
