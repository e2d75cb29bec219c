-- wrk script: every request is one contact message, as the site's form sends it.
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"name":"Bench Client","email":"bench@example.com","subject":"Load","message":"One message of the insert benchmark."}'
