// The contact form: sends the fields as JSON and shows the server's answer beside the form.
"use strict";

window.OrvaneLang.ready.then(() => {
  const { api, el, notice, t } = window.Orvane;
  const form = document.getElementById("contact-form");
  const status = document.getElementById("contact-status");
  const send = document.getElementById("contact-send");

  // The server's Retry-After (seconds) in words.
  function waitText(retryAfter) {
    const seconds = Number(retryAfter);
    if (!Number.isFinite(seconds) || seconds <= 0) return t("Please wait a while before sending again.");
    if (seconds < 90) return t("Please wait {seconds} seconds before sending again.", { seconds });
    return t("Please wait about {minutes} minutes before sending again.", { minutes: Math.ceil(seconds / 60) });
  }

  // The server's signed time stamp of when the form was given, when it asks for one
  // (ORVANE_CONTACT_FORM_TOKEN); a server that does not answers 404 and the form goes without.
  let formToken = null;
  async function askFormToken() {
    formToken = null;
    try {
      const answer = await api("api/contact/token");
      if (answer.success && answer.data && typeof answer.data.token === "string") formToken = answer.data.token;
    } catch (err) {
      // No stamp: the message goes without one.
    }
  }
  askFormToken();

  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    const fields = new FormData(form);
    const body = {
      name: fields.get("name"),
      email: fields.get("email"),
      subject: fields.get("subject"),
      message: fields.get("message"),
      website: fields.get("website"),
    };
    if (formToken) body.form_token = formToken;
    send.disabled = true;
    send.textContent = t("Sending…");
    notice(status, "", t("Sending…"));
    form.setAttribute("aria-busy", "true");
    try {
      const answer = await api("api/contact", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(body),
      });
      if (answer.success) {
        const id = answer.data && answer.data.id;
        notice(status, "success",
          el("strong", {}, answer.message), ` ${t("(message #{id}).", { id })} `,
          el("a", { href: "messages.html" }, t("See it with the other messages")), ".");
        form.reset();
        askFormToken();
      } else if (answer.status === 429) {
        notice(status, "error", el("strong", {}, answer.message), ` ${waitText(answer.retryAfter)}`);
      } else {
        notice(status, "error", el("strong", {}, answer.message || t("Error {status}", { status: answer.status })));
      }
    } catch (err) {
      notice(status, "error", err.message);
    } finally {
      // On a phone the answer sits below the form, out of sight.
      status.scrollIntoView({ block: "nearest" });
      send.disabled = false;
      send.textContent = t("Send message");
      form.removeAttribute("aria-busy");
    }
  });
});
