// The fixture front end of the shell's window test. What it sees it reports as desktop
// notifications (the test runs the shell with the logging stub, so each is a line of its log).
// The mode comes from the start page's query: show, never, wait, maximize, report, links.
const ipc = window.__QUARVELLINE_IPC__;
const mode = new URLSearchParams(location.search).get("mode") || "show";
const status = document.getElementById("status");
if (status) status.textContent = `ready (${mode})`;
const swatch = document.createElement("div");
swatch.id = "swatch";
document.body.appendChild(swatch);

const report = (text) => ipc && ipc.invoke("plugin:notification|notify", { title: `fixture: ${text}`, body: mode });
const nextFrame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));

// Once the window is on the screen and two more frames are drawn, the page says so (frame by
// frame: each animation frame asks the shell whether the window is visible yet).
async function reportPainted() {
  while (!(await ipc.invoke("plugin:window|is_visible"))) await nextFrame();
  await nextFrame();
  await nextFrame();
  report("painted");
}

async function main() {
  if (!ipc) return;
  reportPainted().catch((e) => report(`failed: ${e && e.message}`));
  ipc.listen("second-instance", () => report("second-instance"));
  const engine = window.__QUARVELLINE_ENGINE__ ? window.__QUARVELLINE_ENGINE__.port : "none";
  let assignment = "kept";
  try {
    window.__QUARVELLINE_OS__ = "changed";
  } catch (e) {
    assignment = "refused";
  }
  report(`globals frame=${window.__QUARVELLINE_FRAME__} os=${window.__QUARVELLINE_OS__} engine=${engine} frozen=${Object.isFrozen(window.__QUARVELLINE_ENGINE__ || {})} assignment=${assignment}`);
  try {
    await ipc.invoke("plugin:window|maximize");
    report("maximize was allowed");
  } catch (e) {
    report(`refused ${e.message}`);
  }
  if (mode === "never") return;
  if (mode === "wait") {
    report(`visible=${await ipc.invoke("plugin:window|is_visible")}`);
    return;
  }
  await nextFrame();
  await ipc.invoke("plugin:window|show");
  report(`shown visible=${await ipc.invoke("plugin:window|is_visible")}`);
  if (mode === "maximize") {
    // The shell tells the page when the window's state changes.
    const told = new Promise((resolve) =>
      ipc.listen("window-resized", ({ payload }) => payload && payload.maximized && resolve()),
    );
    await ipc.invoke("plugin:window|toggle_maximize");
    await told;
    report(`maximized is_maximized=${await ipc.invoke("plugin:window|is_maximized")}`);
    await ipc.invoke("plugin:window|close");
  } else if (mode === "report") {
    report(`maximized=${await ipc.invoke("plugin:window|is_maximized")}`);
  } else if (mode === "notify") {
    ipc.listen("notification-action", ({ payload }) => report(`tapped ${payload.actionTypeId} route=${payload.extra.route}`));
    await ipc.invoke("plugin:notification|notify", {
      title: "fixture: tap me",
      body: "a run finished",
      extra: { route: "/simulations/0d3c6a1e-4b7f-4e8a-9f0c-2a1b3c4d5e6f" },
    });
  } else if (mode === "oauth") {
    try {
      await ipc.invoke("plugin:oauth|start", { ports: [8080] });
      report("oauth took a foreign port");
    } catch (e) {
      report(`oauth refused ${e.message}`);
    }
    const port = await ipc.invoke("plugin:oauth|start", {
      response: "<p>Signed in. You can close this tab and return to Quarvelline.</p>",
    });
    ipc.listen("oauth://url", async ({ payload }) => {
      report(`oauth url=${payload.url}`);
      await ipc.invoke("plugin:oauth|cancel", { port });
      report("oauth cancelled");
    });
    report(`oauth port=${port}`);
  } else if (mode === "keystore") {
    const ks = async (cmd, args) => {
      try {
        return `${await ipc.invoke(`plugin:keystore|${cmd}`, args)}`;
      } catch (e) {
        return `error ${e.message}`;
      }
    };
    const key = "CognitoIdentityServiceProvider.client.user@example.com.refreshToken";
    report(`keystore probe=${await ks("get", { key: "quarvelline.probe" })}`);
    report(`keystore bad key=${await ks("get", { key: "has space" })}`);
    await ks("set", { key, value: "r3fresh" });
    report(`keystore got=${await ks("get", { key })}`);
    await ks("remove", { key });
    report(`keystore after remove=${await ks("get", { key })}`);
  } else if (mode === "links") {
    await ipc.invoke("plugin:opener|open_url", { url: "HTTPS://Example.COM/from-open-url" });
    try {
      await ipc.invoke("plugin:opener|open_url", { url: "file:///etc/passwd" });
    } catch (e) {
      report(`open_url refused: ${e.message}`);
    }
    report("links done");
    location.href = "https://example.com/navigated";
  }
}
main().catch((e) => report(`failed: ${e && e.message}`));
