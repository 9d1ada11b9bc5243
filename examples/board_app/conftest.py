# The fixtures of the test kit (package rt-service-testkit): rts_board runs
# the application on the stand-in board, with the fast pause.
pytest_plugins = ["rt_service_testkit"]
