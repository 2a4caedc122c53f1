// What the page finds out once about the system it runs on.

function detectMac() {
  if (typeof navigator === "undefined") return false;
  const platform = navigator.platform || "";
  return /mac/i.test(platform !== "" ? platform : navigator.userAgent || "");
}
export const isMac = detectMac();
