"""The page's sections, each with its own callbacks (`register(app, jobs)`)."""
