// Command bridge of a page served by the test host over HTTP, where there is no WebKit
// message handler. The test host serves this file unbundled, before the page's bundle and
// after the platform record script, with the placeholder text assigned to `token` replaced by
// the run's token (a text that needs no escaping in a JavaScript string).
//
//   POST /ipc/<command>   Authorization: Bearer <token>, body: the arguments as JSON
//                         200: body is the result JSON; 400: body is the rejection JSON
//   GET  /events?token=<token>   server-sent events, one per message:
//                         data: {"event": NAME, "payload": VALUE}
//
// EventSource cannot send headers, so the event stream takes the token as a query value.
(function () {
  "use strict";
  var token = "%%NORAL_TESTHOST_TOKEN%%";

  function invoke(command, args) {
    return fetch("/ipc/" + encodeURIComponent(command), {
      method: "POST",
      headers: { "Content-Type": "application/json", Authorization: "Bearer " + token },
      body: JSON.stringify(args === undefined ? {} : args),
    }).then(
      function (response) {
        return response.text().then(function (text) {
          if (response.status === 200) return JSON.parse(text);
          if (response.status === 400) throw JSON.parse(text);
          throw "The test host answered " + response.status + (text ? ": " + text : "");
        });
      },
      function (error) {
        throw error instanceof Error ? error.message : String(error);
      },
    );
  }

  Object.defineProperty(window, "__NORAL_TRANSPORT__", {
    value: Object.freeze({ invoke: invoke }),
  });

  var events = new EventSource("/events?token=" + encodeURIComponent(token));
  events.onmessage = function (message) {
    var data;
    try {
      data = JSON.parse(message.data);
    } catch (error) {
      return;
    }
    if (typeof window.__NORAL_EVENT__ === "function") {
      window.__NORAL_EVENT__(data.event, data.payload);
    }
  };
})();
