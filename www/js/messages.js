// The message list: every stored message, newest first, each text shown as plain text.
"use strict";

window.OrvaneLang.ready.then(() => {
  const { ownerApi, ownerGate, el, notice, formatTime, t } = window.Orvane;
  const list = document.getElementById("message-list");
  const count = document.getElementById("messages-count");
  const error = document.getElementById("messages-error");
  const refresh = document.getElementById("messages-refresh");

  function render(message) {
    const subject = message.subject && message.subject.trim() ? message.subject : t("(no subject)");
    return el("li", { "data-id": message.id },
      el("article", { "aria-labelledby": `message-${message.id}` },
        el("h2", { id: `message-${message.id}` }, el("span", { class: "message-id" }, `#${message.id}`), subject),
        el("p", { class: "meta" },
          `${t("From {name} <{email}>", { name: message.name, email: message.email })} · `,
          el("time", { datetime: message.created_at }, formatTime(message.created_at))),
        el("p", { class: "body" }, message.message)));
  }

  function clear() {
    list.replaceChildren();
    count.textContent = "";
  }

  const gate = ownerGate({
    what: "messages", lead: "Messages are private letters to the site's owner.", reload: () => load(), clear,
  });

  async function load() {
    refresh.disabled = true;
    list.setAttribute("aria-busy", "true");
    notice(error, "");
    try {
      // With the owner's token set on the server, only its holder sees the list.
      const answer = await ownerApi("api/messages");
      if (!gate.admits(answer)) return;
      if (!answer.success || !Array.isArray(answer.data)) {
        throw new Error(answer.message || t("The server could not list the messages."));
      }
      list.replaceChildren(...answer.data.map(render));
      const n = answer.data.length;
      count.textContent = n === 0 ? t("No messages yet. Be the first to write one.")
        : t(n === 1 ? "{count} message" : "{count} messages", { count: n });
    } catch (err) {
      count.textContent = "";
      notice(error, "error", err.message);
    } finally {
      refresh.disabled = false;
      list.removeAttribute("aria-busy");
    }
  }

  refresh.addEventListener("click", load);
  load();
});
