// The contact form: sends the fields as JSON and shows the server's answer beside the form.
"use strict";

(function () {
  const { api, el, notice } = window.Orvane;
  const form = document.getElementById("contact-form");
  const status = document.getElementById("contact-status");
  const send = document.getElementById("contact-send");

  // The server's Retry-After (seconds) in words.
  function waitText(retryAfter) {
    const seconds = Number(retryAfter);
    if (!Number.isFinite(seconds) || seconds <= 0) return "Please wait a while before sending again.";
    if (seconds < 90) return `Please wait ${seconds} seconds before sending again.`;
    return `Please wait about ${Math.ceil(seconds / 60)} minutes before sending again.`;
  }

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
    send.disabled = true;
    send.textContent = "Sending…";
    notice(status, "", "Sending…");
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
          el("strong", { lang: "id" }, answer.message), ` (message #${id}). `,
          el("a", { href: "messages.html" }, "See it with the other messages"), ".");
        form.reset();
      } else if (answer.status === 429) {
        notice(status, "error", el("strong", { lang: "id" }, answer.message), ` ${waitText(answer.retryAfter)}`);
      } else {
        notice(status, "error", el("strong", { lang: "id" }, answer.message || `Error ${answer.status}`));
      }
    } catch (err) {
      notice(status, "error", err.message);
    } finally {
      // On a phone the answer sits below the form, out of sight.
      status.scrollIntoView({ block: "nearest" });
      send.disabled = false;
      send.textContent = "Send message";
      form.removeAttribute("aria-busy");
    }
  });
})();
