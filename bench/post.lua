-- wrk: every request registers a controller.
wrk.method = "POST"
wrk.body = '{"cname":"bench"}'
wrk.headers["Content-Type"] = "application/json"
